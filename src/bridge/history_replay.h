// history_replay.h: a thread's stored history shown to the client again, as the same
// session/update notifications a live turn produces (session/load).
#pragma once

#include <atomic>

#include "base/gojson.h"
#include "bridge/update_writer.h"
#include "platform/ids.h"
#include "service/history.h"

namespace corvane {

class HistoryReplayer {
 public:
  // stop, when given and set, ends the replay between two messages (a close of the session).
  HistoryReplayer(UpdateWriter& out, IDSource ids, const std::atomic<bool>* stop = nullptr);

  // The node executions hold the same messages as the flat list, grouped by run: only one form
  // is replayed, the grouped one when there is any.
  void replay(const History& history);
  void replayNodeExecutions(const Json& nodeExecutions);
  void replayMessages(const Json& messages);

 private:
  // The tools an "ai" message called, as finished tool calls. Each gets a fresh id, never the
  // stored one, so a replayed call cannot collide with a call of a live turn.
  void replayToolCalls(const Json& msg);
  bool stopped() const { return stop != nullptr && *stop; }

  UpdateWriter& out;
  IDSource ids;
  const std::atomic<bool>* stop;
};

}  // namespace corvane
