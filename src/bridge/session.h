// session.h: what the bridge holds of one open session: its state, and the control of the work
// under way on it (a prompt or a load). The record of a running turn lives with the turn
// (turn_record.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "bridge/config_options.h"

namespace corvane {

struct SessionState {
  std::string SessionID;
  std::string ThreadID;
  std::string AgentName;
  std::string Cwd;
  std::string Title;
  std::string UpdatedAt;  // RFC 3339 time of the last successful turn; "" until then
  // Made by session/new and not yet named after its first words: the first successful turn
  // whose user text has a line of words gives the session its title. Threads from the service
  // keep theirs.
  bool AwaitingTitle = false;
  // The session's values of the config options, each sent as its run input at every turn.
  ConfigValues Config;
};

// What of a session is under way. A close takes effect on arrival and needs no entry here.
enum class Work { None, Prompt, Load };

// One record per session: the bridge's table holds it from session/new (or the load, resume or
// listing that first names a thread) until session/close. Fields are guarded by the bridge's
// lock, except Stop.
struct Session {
  SessionState State;
  Work Running = Work::None;
  uint64_t RunningLine = 0;  // input line of the work under way
  // Set under the lock by a cancel or close while work runs; read without it by the transfer,
  // the translation and the replay, which stop at the next look.
  std::atomic<bool> Stop{false};
};

}  // namespace corvane
