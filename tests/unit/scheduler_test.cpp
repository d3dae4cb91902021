#include "acp/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// A gate that jobs wait at until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> lock(mu);
      opened = true;
    }
    changed.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [&] { return opened; });
  }

 private:
  std::mutex mu;
  std::condition_variable changed;
  bool opened = false;
};

// Waits (without a time limit of its own: the test's timeout catches a hang) until done().
template <typename Pred>
void waitUntil(Pred done) {
  while (!done()) std::this_thread::sleep_for(1ms);
}

TEST(SchedulerTest, JobsOfOneSessionRunInOrderOthersAlongside) {
  Scheduler work;
  Gate gate;
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(std::move(what));
  };
  std::atomic<bool> firstStarted{false};
  work.submit("a", [&] {
    firstStarted = true;
    gate.pass();  // a long turn of session a
    note("a1");
  });
  work.submit("a", [&] { note("a2"); });
  std::atomic<bool> otherDone{false}, listDone{false};
  work.submit("b", [&] {
    note("b1");
    otherDone = true;
  });
  work.submit(std::nullopt, [&] {
    note("list");
    listDone = true;
  });
  // Session b and the listing finish while a's first job is still held; a's second waits.
  waitUntil([&] { return firstStarted && otherDone && listDone; });
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(std::count(order.begin(), order.end(), "a2"), 0);
  }
  gate.open();
  work.drain();
  std::vector<std::string> aOnly;
  for (const std::string& s : order) {
    if (s[0] == 'a') aOnly.push_back(s);
  }
  EXPECT_EQ(aOnly, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(order.size(), 4u);
}

TEST(SchedulerTest, RunsAtMostTheCapAtOnceAndTheRestInTurn) {
  constexpr size_t kCap = 3;
  Scheduler work(kCap);
  Gate gate;
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 10; ++i) {
    work.submit("s" + std::to_string(i), [&] {
      int now = ++running;
      int seen = most;
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      gate.pass();
      --running;
      ++done;
    });
  }
  waitUntil([&] { return running == static_cast<int>(kCap); });
  gate.open();
  work.drain();
  EXPECT_EQ(done, 10);
  EXPECT_EQ(most, static_cast<int>(kCap));
}

TEST(SchedulerTest, DestructionFinishesEverySubmittedJob) {
  std::atomic<int> done{0};
  {
    Scheduler work(2);
    for (int i = 0; i < 20; ++i) {
      work.submit(i % 3 == 0 ? std::nullopt : std::optional<std::string>(std::to_string(i % 4)),
                  [&] {
                    std::this_thread::sleep_for(1ms);
                    ++done;
                  });
    }
  }
  EXPECT_EQ(done, 20);
}

}  // namespace
}  // namespace corvane
