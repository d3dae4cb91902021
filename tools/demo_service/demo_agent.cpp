/*
 * Turns one user text into a scripted agent run. playTurn lowercases the text to find keywords,
 * then drives a TurnBuilder that appends stream events, stores each message in both a flat and a
 * node-named form, and records graph nodes in first-run order. The steps always run in the same
 * sequence: supervisor, planner, interrupt, possible failure, tool calls, search, streamed reply,
 * review. So one input always yields the same event order. Each stored message notes how many
 * events existed when it was stored, so a caller can store messages progressively as it plays
 * events. Tool call ids come from one process-wide counter.
 */
#include "demo_agent.h"

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>

namespace corvane::demo {
namespace {

// Shared by every turn in the process; atomic so concurrent turns never hand out the same id.
std::atomic<long> lastCallNumber{0};

std::string newCallID() {
  // Pre-increment makes the first id "call_1".
  return "call_" + std::to_string(++lastCallNumber);
}

std::string lowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string formatResult(double v) {
  // Whole values below 1e15 print with no decimal point, so 6*7 gives "42", and the bound keeps
  // the cast to long long in range; other values use up to 12 significant digits, so 1/3 gives
  // "0.333333333333".
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
    return std::to_string(static_cast<long long>(v));
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.12g", v);
  return buf;
}

std::string clockText(const AgentOptions& options) {
  // A set FixedClock is returned verbatim; otherwise the current time is formatted as HH:MM:SS
  // UTC.
  if (!options.FixedClock.empty()) return options.FixedClock;
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%H:%M:%S UTC", &utc);
  return buf;
}

// The reply cut into the tokens a language model would stream: each word with the blanks
// that follow it, so the tokens joined give the reply back unchanged.
std::vector<std::string> tokensOf(const std::string& reply) {
  std::vector<std::string> tokens;
  std::string token;
  for (size_t i = 0; i < reply.size(); ++i) {
    token += reply[i];
    // A token ends at the last blank of a run that is followed by a non-blank or the end, so "a
    // b" yields "a  " and "b"; leading blanks form a token of their own.
    bool endOfWord = reply[i] == ' ' && (i + 1 == reply.size() || reply[i + 1] != ' ');
    if (endOfWord) tokens.push_back(std::move(token)), token.clear();
  }
  if (!token.empty()) tokens.push_back(std::move(token));
  return tokens;
}

// One tool invocation: the id reported to the client, the tool name, its arguments and the text
// output the tool returns.
struct ToolCall {
  std::string ID, Name;
  Json Args;
  std::string Output;
};

class TurnBuilder {
 public:
  Turn turn;

  // Every event has the same three keys; content may be a plain string or an object.
  void event(const std::string& kind, const std::string& node, Json content) {
    turn.Events.push_back(
        {{"event", kind}, {"node", node}, {"update_content", std::move(content)}});
  }
  void ran(const std::string& node) {
    // Keeps Nodes free of duplicates, so a node that runs twice stays at its first position.
    for (const std::string& n : turn.Nodes)
      if (n == node) return;
    turn.Nodes.push_back(node);
  }
  // Stores one message; toolName, when set, names a tool message in the flat history, where
  // a tool's answer carries the tool's name rather than its node's.
  void store(const std::string& type, const std::string& content, const std::string& node,
             const std::string& toolName = "", Json toolCalls = nullptr) {
    Json m = {{"type", type}, {"content", content}};
    if (!toolCalls.is_null()) m["tool_calls"] = std::move(toolCalls);
    // flat is copied before "name" is set, so the flat and node forms can carry different names
    // for tool messages.
    Json flat = m;
    if (!node.empty()) m["name"] = node;
    // The human message passes neither a node nor a tool name, so neither form of it carries a
    // name.
    if (!toolName.empty() || !node.empty()) flat["name"] = toolName.empty() ? node : toolName;
    turn.Messages.push_back(std::move(flat));
    turn.NodeMessages.push_back(std::move(m));
    // Records how many events exist so far; a message stored right after its event is therefore
    // finished once that event has been played.
    turn.FinishedAfter.push_back(turn.Events.size());
  }
};

std::optional<ToolCall> calculatorCall(const std::string& text) {
  // Finds the first binary expression anywhere in the text: "what is 6 * 7?" gives 6, '*', 7. A
  // leading minus sign is never part of a number.
  static const std::regex kArithmetic(R"((\d+(?:\.\d+)?)\s*([-+*/])\s*(\d+(?:\.\d+)?))");
  std::smatch m;
  if (!std::regex_search(text, m, kArithmetic)) return std::nullopt;
  // strtod, not stod: a run of digits too long for a double must not throw.
  double a = std::strtod(m[1].str().c_str(), nullptr);
  double b = std::strtod(m[3].str().c_str(), nullptr);
  char op = m[2].str()[0];
  // The expression is rebuilt without spaces, so "6 * 7" is reported as "6*7".
  std::string expression = m[1].str() + op + m[3].str();
  std::string output;
  // Division by zero yields an error output instead of an infinity; playTurn recognises it by the
  // "error" prefix.
  if (op == '/' && b == 0) {
    output = "error: division by zero";
  } else {
    double v = op == '+' ? a + b : op == '-' ? a - b : op == '*' ? a * b : a / b;
    output = formatResult(v);
  }
  return ToolCall{newCallID(), "calculator", {{"expression", expression}}, output};
}

}  // namespace

Turn playTurn(const std::string& userText, const AgentOptions& options, const std::string& model) {
  // Keywords match in any case, but the human message, the calculator and the search query get the
  // original text.
  const std::string text = lowerCase(userText);
  auto asks = [&](const char* word) { return text.find(word) != std::string::npos; };
  TurnBuilder b;
  // The human message comes first and has no node, so it is finished after zero events.
  b.store("human", userText, "");

  if (asks("supervisor")) {
    const std::string note = "Routing the request to the agent.";
    b.event("supervisor_message", "supervisor", note);  // the plain string form of content
    b.store("ai", note, "supervisor");
    b.ran("supervisor");
  }
  if (asks("plan")) {
    // The content-parts form: a text part and a bare string, joined by the reader.
    Json parts =
        Json::array({{{"type", "text"}, {"text", "Plan: "}}, "work out the answer, then reply."});
    b.event("agent_message", "planner", {{"content", std::move(parts)}});
    b.store("ai", "Plan: work out the answer, then reply.", "planner");
    b.ran("planner");
  }
  if (asks("interrupt")) {
    b.event("interrupt_message", "human_review",
            {{"content", "Approval requested; the demo carries on without waiting."}});
  }
  if (asks("fail")) {
    // A failing run stops here: messages from earlier steps stay, no tool runs, and Reply stays
    // empty.
    b.turn.Error = "demo failure requested";
    b.turn.Events.push_back({{"event", "error"}, {"error", b.turn.Error}});
    return std::move(b.turn);
  }

  std::vector<ToolCall> calls;
  std::vector<std::string> replyParts;
  if (auto calc = calculatorCall(userText)) {
    // For "6*7" the reply part is "6*7 = 42."; a division by zero gives "6/0 cannot be computed."
    replyParts.push_back(calc->Output.rfind("error", 0) == 0
                             ? calc->Args["expression"].get<std::string>() + " cannot be computed."
                             : calc->Args["expression"].get<std::string>() + " = " + calc->Output +
                                   ".");
    calls.push_back(std::move(*calc));
  }
  if (asks("time")) {
    ToolCall clock{newCallID(), "clock", Json::object(), clockText(options)};
    replyParts.push_back("The time is " + clock.Output + ".");
    calls.push_back(std::move(clock));
  }
  // All tool calls share one agent message that requests them and one tools event whose content
  // joins the outputs with newlines; each output is still stored as its own tool message.
  if (!calls.empty()) {
    Json requested = Json::array();
    std::string outputs;
    for (const ToolCall& c : calls) {
      requested.push_back({{"id", c.ID}, {"name", c.Name}, {"args", c.Args}});
      outputs += (outputs.empty() ? "" : "\n") + c.Output;
    }
    b.event("agent_message", "agent", {{"content", ""}, {"tool_calls", requested}});
    b.store("ai", "", "agent", "", requested);
    b.ran("agent");
    b.event("tools_message", "tools", {{"content", outputs}});
    for (const ToolCall& c : calls) b.store("tool", c.Output, "tools", c.Name);
    b.ran("tools");
  }
  if (asks("search")) {
    // A tool that reports on its own: nothing pending, the call comes with its answer.
    const std::string found = "Found 3 documents.";
    // The search query is the user's original text, not the lowercased one.
    Json call = {{"id", newCallID()}, {"name", "search"}, {"args", {{"query", userText}}}};
    b.event("tools_message", "retriever",
            {{"content", found}, {"tool_calls", Json::array({std::move(call)})}});
    b.store("tool", found, "retriever", "search");
    b.ran("retriever");
    replyParts.push_back("The search found 3 documents.");
  }

  std::string reply;
  for (const std::string& part : replyParts) reply += (reply.empty() ? "" : " ") + part;
  // Reply parts are joined by single spaces; when there are none, the reply echoes the input.
  if (reply.empty()) reply = userText.empty() ? "You said nothing." : "You said: " + userText;
  if (!model.empty()) reply = "[model " + model + "] " + reply;
  // The reply is streamed token by token before its full message event and is stored after that
  // event, so its message finishes only once the whole reply has played.
  for (const std::string& token : tokensOf(reply)) b.event("token_stream", "agent", token);
  b.event("agent_message", "agent", {{"content", reply}});
  b.store("ai", reply, "agent");
  b.ran("agent");
  b.turn.Reply = reply;

  // The review comes after Reply is set, so the reply never includes it.
  if (asks("review")) {
    const std::string review = "Review: the answer is complete.";
    b.event("node_message", "reviewer", {{"content", review}});
    b.store("ai", review, "reviewer");
    b.ran("reviewer");
  }
  return std::move(b.turn);
}

}  // namespace corvane::demo
