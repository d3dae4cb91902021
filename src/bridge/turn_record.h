// turn_record.h: what one turn has shown the user of its run, so that nothing is shown twice:
// not by the stream's own events, and not by the follow of a stream that dropped.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace corvane {

// A turn's record lives with the turn, on the one thread that runs it, and begins empty with
// each turn: it needs no lock, and it is gone when the turn is.
struct TurnRecord {
  // An agent text as the user saw it.
  struct Text {
    std::string Node;
    std::string Content;    // tokens as they came (blank ones too), or a whole message's text
    bool Open = true;       // still growing by tokens: the node has not sent its whole message
    bool Streamed = false;  // grown by tokens, at least one of them sent (not blank)
  };

  // Tool calls started and not yet answered: id -> name. Each is failed when the turn ends
  // without its result, so that no card is left spinning in the editor.
  std::map<std::string, std::string> pendingToolCalls;
  std::vector<Text> Texts;          // agent texts in the order they began
  std::set<std::string> ToolCalls;  // the service's ids of the tool calls shown
  std::set<std::string> Outputs;    // texts shown as a finished card or a labelled line
  bool ErrorShown = false;          // an error event reached the user
  std::chrono::steady_clock::time_point LastHeard;  // the last bytes of the stream

  // A token of node grows the node's open text, or begins one; sent says it was shown.
  void noteToken(const std::string& node, const std::string& token, bool sent);
  // node's whole message came: its open text, if any, is complete.
  void noteMessageEnd(const std::string& node);
  // Whether tokens of node (a named one) already showed its text.
  bool nodeStreamed(const std::string& node) const;
};

}  // namespace corvane
