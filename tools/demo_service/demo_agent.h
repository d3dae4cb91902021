// demo_agent.h: the demo service's agent, a deterministic stand-in for a real graph. One user
// text in, the events of one run and the messages it leaves in the thread's history out.
#pragma once

#include <string>
#include <vector>

#include "base/gojson.h"

namespace corvane::demo {

struct AgentOptions {
  // What the clock tool answers; empty: the current UTC time. Tests fix it to compare outputs.
  std::string FixedClock;
};

struct Turn {
  // Event payloads in stream order, each to be sent as "data: " + JSON; the end marker is not
  // among them.
  std::vector<Json> Events;
  // Messages stored in the thread's history, in the flat form (a tool message is named after
  // its tool) and in the node-execution form (every message is named after its node).
  Json Messages = Json::array();
  Json NodeMessages = Json::array();
  // For each message, how many of the events are played by the time it is finished: the run
  // stores it then.
  std::vector<size_t> FinishedAfter;
  // The graph nodes that ran, in the order of their first run.
  std::vector<std::string> Nodes;
  // The final answer for a blocking run; empty when the run failed.
  std::string Reply;
  // The failure of the run; empty on success.
  std::string Error;
};

// Plays one turn for userText. Keywords (any letter case) pick the behaviour: "time" calls the
// clock tool, arithmetic such as "6*7" the calculator, "search" the search tool, "plan" adds a
// planner message, "review" a reviewer's node message, "supervisor" and "interrupt" their
// messages, "fail" ends the run with an error event. Tool call ids are "call_<n>", n counting
// up across the whole service. A run given a model (its "model" input) says which in front of
// its reply, "[model NAME] ", as a graph that lets the user pick the model would show it.
Turn playTurn(const std::string& userText, const AgentOptions& options,
              const std::string& model = "");

}  // namespace corvane::demo
