#include "acp/scheduler.h"

#include <utility>

namespace corvane {

Scheduler::Scheduler(size_t cap) : maxRunning(cap == 0 ? 1 : cap) {}

Scheduler::~Scheduler() {
  drain();
  {
    std::lock_guard<std::mutex> lock(mu);
    stopping = true;
  }
  wake.notify_all();
  for (Thread& worker : workers) worker.join();
}

void Scheduler::submit(std::optional<std::string> session, Job job) {
  {
    std::lock_guard<std::mutex> lock(mu);
    ++queued;
    if (session) {
      Line& line = lines[*session];
      line.pending.push_back(std::move(job));
      // A line that is running or already waiting for a worker takes its next job in turn.
      if (line.running || line.pending.size() > 1) return;
      ready.push_back(Ready{std::move(session), nullptr});
    } else {
      ready.push_back(Ready{std::nullopt, std::move(job)});
    }
    // Workers are made as work needs them, up to the cap: one more whenever the idle ones
    // (some perhaps woken already and not yet up) are fewer than the work waiting for them.
    if (ready.size() > idle && workers.size() < maxRunning) {
      workers.emplace_back([this] { work(); });
    }
  }
  wake.notify_one();
}

void Scheduler::drain() {
  std::unique_lock<std::mutex> lock(mu);
  finished.wait(lock, [&] { return queued == 0; });
}

void Scheduler::work() {
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    ++idle;
    wake.wait(lock, [&] { return stopping || !ready.empty(); });
    --idle;
    if (ready.empty()) return;  // stopping, and nothing left to do

    Ready next = std::move(ready.front());
    ready.pop_front();
    Job job;
    if (next.session) {
      Line& line = lines[*next.session];
      job = std::move(line.pending.front());
      line.pending.pop_front();
      line.running = true;
    } else {
      job = std::move(next.job);
    }

    lock.unlock();
    job();
    job = nullptr;  // whatever the job holds is released outside the lock
    lock.lock();

    if (next.session) {
      auto line = lines.find(*next.session);
      line->second.running = false;
      if (line->second.pending.empty()) {
        lines.erase(line);
      } else {
        // Behind the work of other sessions that waited meanwhile, so no session starves one.
        ready.push_back(Ready{std::move(next.session), nullptr});
        wake.notify_one();
      }
    }
    --queued;
    finished.notify_all();
  }
}

}  // namespace corvane
