// turn.h: one prompt's run on the service, from the user's text to the updates the editor sees:
// the run is streamed (or made in one blocking call), each event is translated as it arrives,
// and a stream that drops is followed on the service to its end.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "base/expected.h"
#include "bridge/event_translate.h"
#include "bridge/turn_record.h"
#include "bridge/update_writer.h"
#include "platform/ids.h"
#include "service/service_client.h"

namespace corvane {

class Turn {
 public:
  // stop is the session's flag that a cancel or close sets; every service request of the turn
  // carries trace. silence bounds a streamed turn's quiet spells, the follow included. notices
  // is the form in which the client is told that the stream dropped.
  Turn(ServiceClient& service, LineSink& out, const std::string& sessionID, IDSource ids,
       const std::atomic<bool>* stop, HttpHeaders trace, std::chrono::milliseconds silence,
       NoticeForm notices);

  // Streams the run of body on threadID (creating the thread when the service lacks it). When
  // the connection is lost after the service accepted the run, follows the run there to its
  // end, unless the turn was stopped meanwhile.
  Status streamPrompt(const std::string& threadID, const Json& body, const std::string& userText);
  // The run of body on threadID as one blocking call; its result or error becomes one message.
  Status nonStreamPrompt(const std::string& threadID, const Json& body);
  // At the end of a turn, however it ended: marks "failed" each tool call that the turn started
  // and no result answered, so that no card is left spinning in the editor.
  void failPendingToolCalls();

  UpdateWriter& writer() { return out; }

 private:
  Status streamOnce(const std::string& threadID, const Json& body);

  ServiceClient& service;
  UpdateWriter out;
  TurnRecord record;
  IDSource ids;
  const std::atomic<bool>* stop;
  HttpHeaders trace;
  std::chrono::milliseconds silence;
  NoticeForm notices;
};

}  // namespace corvane
