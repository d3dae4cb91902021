// run_follower.h: a turn whose stream dropped after the service accepted its run. The run goes
// on there without us; the follower waits for its end, showing from the thread's history what the
// run finishes meanwhile, and at the end the rest that the stream did not show.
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
  void add(const Recovered& more);
};
// Whether the service still runs the run that a history shows: while it does, what is stored is
// what it has finished so far.
enum class RunState { Going, Over };
// Shows what the turn's record says was not shown of run: the rest of a text cut short, tool
// calls and their results (completing the cards still open), other nodes' work, and once the run
// is over its error. Notes what it shows in turn, so it may be called again as the run grows.
Recovered showRestOfRun(const FoundRun& run, RunState state, TurnRecord& turn, UpdateWriter& out,
                        const IDSource& ids);

// How often a follow asks for the run's status (pauses that double from the first to the
// longest) and, while the run is busy, reads its history: as often as LookAtRunEvery, or as
// seldom as one read takes, so that a long history slows the looks rather than loading the
// service.
struct FollowPace {
  std::chrono::milliseconds FirstStatusPause{250};
  std::chrono::milliseconds LongestStatusPause{4000};
  std::chrono::milliseconds LookAtRunEvery{3000};
};

class RunFollower {
 public:
  // silence bounds the whole follow: each exchange may be silent for no longer than what is
  // left since the service was last heard from. stop is the turn's cancel flag. notices is the
  // form in which the user is told that the stream dropped.
  RunFollower(ServiceClient& service, UpdateWriter& out, TurnRecord& turn, IDSource ids,
              std::chrono::milliseconds silence, const std::atomic<bool>* stop, HttpHeaders trace,
              NoticeForm notices, FollowPace pace = {});

  // After lost (a stream's connection lost: Failure::Kind::ConnectionLost): tells the user, waits
  // until the service no longer runs threadID, showing every few seconds what the run has
  // finished by then, then shows the rest of what the run produced that the turn has not shown.
  // Fails with lost's text (Kind::FollowFailed) when the answers do not allow that, and with a
  // cancelled failure when the turn is stopped meanwhile.
  Status follow(const std::string& threadID, const std::string& userText, const Failure& lost);

 private:
  // Asks for the thread's status until it says the run is over, with growing pauses, and looks
  // at the run now and then while it says busy.
  Status waitForRunEnd(const std::string& threadID, const std::string& userText);
  Status lookAtBusyRun(const std::string& threadID, const std::string& userText);
  Expected<History> readHistory(const std::string& threadID, std::chrono::milliseconds limit);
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
  FollowPace pace;
  std::chrono::steady_clock::time_point lastAnswer;
  std::chrono::steady_clock::time_point nextLook;
  Recovered recovered;
};

}  // namespace corvane
