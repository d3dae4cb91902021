// scheduler.h: runs the service work of server mode off the input loop: one line of pending
// work per session, the lines of different sessions side by side.
//
// Threading model of server mode (who does what, and what each lock guards):
//
//  - The main thread runs the input loop (server.cpp). It reads and decodes every line and
//    answers at once what needs no service request: initialize, session/new, session/cancel,
//    session/set_config_option, $/cancel_request, unknown methods. Work that talks to the
//    service (session/prompt, session/load, session/list) is submitted here and the loop reads
//    on.
//  - Worker threads, at most kMaxRunningWork, run that work. Jobs that name the same session
//    run one after another in the order they were submitted; jobs of different sessions (and
//    jobs that name none, such as session/list) run at the same time. Work beyond the cap waits
//    in line. A job writes its own notifications and then its response, so everything a turn or
//    a replay sends comes before its answer.
//  - A worker drives its own HTTP exchanges (CurlTransport runs each on its caller's thread):
//    it reads a stream's bytes and translates them itself, so streams of different sessions
//    are read and translated side by side, and a worker that falls behind holds back only its
//    own transfer, by reading no more of it.
//  - Standard output has one lock (StdoutSink), taken for each write: every line leaves whole.
//    A worker gathers the lines of one batch of bytes without it and writes them at once. The
//    bridge's mu guards its tables (bridge.h); the logger has its own lock. Scheduler::mu guards
//    the lines below.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/system.h"

namespace corvane {

// How many service requests (turns, history loads, listings) may run at once. Each running one
// holds a thread and a transfer; more than an editor's open threads would need, few enough that
// a runaway client cannot exhaust the machine.
constexpr size_t kMaxRunningWork = 32;

class Scheduler {
 public:
  using Job = std::function<void()>;

  explicit Scheduler(size_t maxRunning = kMaxRunningWork);
  // Finishes every job submitted, then ends the workers.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Queues job behind the earlier jobs of session; with no session, the job waits for nothing
  // but a free worker. Never blocks.
  void submit(std::optional<std::string> session, Job job);

  // Returns once every job submitted so far has finished.
  void drain();

 private:
  struct Line {
    std::deque<Job> pending;
    bool running = false;  // a job of this line is on a worker
  };
  // What a free worker takes next: the head of a session's line, or a job of no session.
  struct Ready {
    std::optional<std::string> session;
    Job job;  // for a job of no session only
  };

  void work();

  const size_t maxRunning;
  std::mutex mu;                      // guards everything below
  std::condition_variable wake;       // a worker has something to take, or stopping is set
  std::condition_variable finished;   // a job finished
  std::map<std::string, Line> lines;  // only sessions with work queued or running
  std::deque<Ready> ready;
  size_t queued = 0;  // jobs submitted and not finished
  size_t idle = 0;    // workers waiting for work
  bool stopping = false;
  std::vector<Thread> workers;  // each with kThreadStackBytes of stack: deep input is safe there
};

}  // namespace corvane
