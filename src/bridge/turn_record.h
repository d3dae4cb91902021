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

  // A card shown for a tool call: its id (the service's, or one of ours when the service gave
  // none) and the tool's name.
  struct Card {
    std::string ID, Name;
  };

  // Tool calls started and not yet answered: id -> name. Each is failed when the turn ends
  // without its result, so that no card is left spinning in the editor.
  std::map<std::string, std::string> pendingToolCalls;
  // Every card opened for a tool call, answered or not, in the order it opened. A history that
  // names its calls without ids is matched to these by name.
  std::vector<Card> CallCards;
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
  // A card opened for the call id of tool name; a pending one waits for its result.
  enum class CallState { Pending, Answered };
  void noteCallCard(const std::string& id, const std::string& name, CallState state);
};

}  // namespace corvane
