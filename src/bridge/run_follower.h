// run_follower.h: a turn whose stream dropped after the service accepted its run. The run goes
// on there without us; the follower waits for its end, then shows from the thread's history what
// the stream did not.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/expected.h"
#include "bridge/turn_record.h"
#include "bridge/update_writer.h"
#include "platform/ids.h"
#include "service/history.h"
#include "service/service_client.h"

namespace corvane {

// The turn's run in a thread's history: the last one, which the turn's user text opens (in the
// flat form, what follows the last user text). Fails when the run cannot be told apart, so that
// nothing of another run is shown.
struct FoundRun {
  const Json* Run = nullptr;          // the node execution, in the grouped form
  std::vector<const Json*> Messages;  // the run's messages after its user text
};
Expected<FoundRun> findRun(const History& history, const std::string& userText);

// What the follow showed, for its log line.
struct Recovered {
  size_t TextBytes = 0, ToolCalls = 0, Results = 0, Cards = 0;
};
// Shows what the turn's record says was not shown of run: the rest of a text cut short, tool
// calls and their results (completing the cards still open), other nodes' work, the run's error.
// Notes what it shows in turn.
Recovered showRestOfRun(const FoundRun& run, TurnRecord& turn, UpdateWriter& out,
                        const IDSource& ids);

class RunFollower {
 public:
  // silence bounds the whole follow: each exchange may be silent for no longer than what is
  // left since the service was last heard from. stop is the turn's cancel flag. notices is the
  // form in which the user is told that the stream dropped.
  RunFollower(ServiceClient& service, UpdateWriter& out, TurnRecord& turn, IDSource ids,
              std::chrono::milliseconds silence, const std::atomic<bool>* stop, HttpHeaders trace,
              NoticeForm notices);

  // After lost (a stream's connection lost: Failure::Kind::ConnectionLost): tells the user, waits
  // until the service no longer runs threadID, then shows what the run produced that the turn has
  // not shown. Fails with lost's text (Kind::FollowFailed) when the answers do not allow that, and
  // with a cancelled failure when the turn is stopped meanwhile.
  Status follow(const std::string& threadID, const std::string& userText, const Failure& lost);

 private:
  // Asks for the thread's status until it says the run is over, with growing pauses.
  Status waitForRunEnd(const std::string& threadID);
  Exchange within(std::chrono::milliseconds silence) const;
  void tellOfDrop();
  bool stopped() const { return *stop; }

  ServiceClient& service;
  UpdateWriter& out;
  TurnRecord& turn;
  IDSource ids;
  std::chrono::milliseconds silence;
  const std::atomic<bool>* stop;
  HttpHeaders trace;
  NoticeForm notices;
  std::chrono::steady_clock::time_point lastAnswer;
};

}  // namespace corvane
