// event_translate.h: the service's stream events, one block at a time, as session updates.
#pragma once

#include <string>

#include "base/gojson.h"
#include "bridge/turn_record.h"
#include "bridge/update_writer.h"
#include "platform/ids.h"

namespace corvane {

// Translates the event blocks of one turn's stream in the order they arrive. What it shows is
// noted in the turn's record, which also carries the tool calls still waiting for their results
// from one event to the next.
class EventTranslator {
 public:
  EventTranslator(UpdateWriter& out, TurnRecord& turn, IDSource ids);

  // One event block (see SseReader) -> zero or more updates. Only a single "data: " line with a
  // JSON object (or null) is an event; anything else is left out, and logged when it is no JSON.
  void processSSEEvent(const std::string& block);

 private:
  struct Event {
    std::string Node;
    const Json* Content;  // update_content; null when missing
    const Json& Whole;
  };
  void onToken(const Event& e);
  void onAgentMessage(const Event& e);
  void onToolsMessage(const Event& e);
  void onNodeMessage(const Event& e);
  // interrupt_message and supervisor_message: shown as a finished card with that title.
  void onSideMessage(const Event& e, const std::string& title);
  void onError(const Event& e);
  // A tool call of the agent message, started in the editor and waiting for its result.
  void startPendingCall(const Json& call);
  // The service's id of call, or a fresh one of ours when it has none.
  std::optional<std::string> idFor(const Json& call);

  UpdateWriter& out;
  TurnRecord& turn;
  IDSource ids;
};

}  // namespace corvane
