// bench_support.h: what the benchmarks share: the bridge as a child process read without
// buffering layers in between, its memory figures, and summary statistics.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::bench {

using Clock = std::chrono::steady_clock;

// A program with pipes on standard input and output; standard error goes to errPath. The
// output is read in large pieces straight from the pipe, so the reader costs little beside
// the program it measures.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::string& errPath = "/dev/null");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid > 0; }
  pid_t id() const { return pid; }

  bool writeLine(std::string_view line);
  // The next output line without its "\n", valid until the next call; nullopt at the end of the
  // output or after timeout.
  std::optional<std::string_view> readLine(std::chrono::milliseconds timeout);
  // When the read that completed the last returned line came back.
  Clock::time_point lastArrival() const { return arrival; }

  // Closes standard input and reaps the child, which must then end by itself within timeout
  // (else it is killed). Returns its exit status, or -1; usage receives its resource figures.
  int finish(std::chrono::milliseconds timeout, rusage* usage);

 private:
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buffer;
  size_t start = 0;  // of the next unread line in buffer
  Clock::time_point arrival;
};

// A field of /proc/PID/status in KiB (VmHWM: peak resident memory, VmRSS: current); -1 when
// unreadable.
long statusKiB(pid_t pid, const char* field);
// User plus system CPU time the process has used so far, in microseconds; -1 when unreadable.
long long cpuMicros(pid_t pid);

struct Summary {
  double Median = 0, P90 = 0, P99 = 0, Min = 0, Max = 0;
};
Summary summarize(std::vector<double> values);

}  // namespace corvane::bench
