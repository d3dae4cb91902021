#include "bench_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace corvane::bench {

namespace {

constexpr size_t kReadBytes = 256 * 1024;

void closeFD(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::string& errPath) {
  ::signal(SIGPIPE, SIG_IGN);  // a child that has ended must fail a write, not end the bench
  int toChild[2], fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0) return;
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t child = -1;
  int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  in = toChild[1];
  out = fromChild[0];
  if (spawned != 0) {
    closeFD(in);
    closeFD(out);
    return;
  }
  pid = child;
  buffer.reserve(2 * kReadBytes);
}

Child::~Child() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  closeFD(in);
  closeFD(out);
}

bool Child::writeLine(std::string_view line) {
  std::string bytes(line);
  bytes += '\n';
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(in, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string_view> Child::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const void* nl = std::memchr(buffer.data() + start, '\n', buffer.size() - start)) {
      size_t end = static_cast<const char*>(nl) - buffer.data();
      std::string_view line(buffer.data() + start, end - start);
      start = end + 1;
      return line;
    }
    // Only whole lines are handed out, so what is left is the start of the next one.
    buffer.erase(0, start);
    start = 0;
    if (out < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    size_t had = buffer.size();
    buffer.resize(had + kReadBytes);
    ssize_t n = ::read(out, buffer.data() + had, kReadBytes);
    arrival = Clock::now();
    buffer.resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n == 0) closeFD(out);
    if (n < 0 && errno != EINTR) closeFD(out);
  }
}

int Child::finish(std::chrono::milliseconds timeout, rusage* usage) {
  if (pid <= 0) return -1;
  closeFD(in);
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t done = ::wait4(pid, &status, WNOHANG, usage);
    if (done == pid) break;
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, usage);
      pid = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  pid = -1;
  closeFD(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

long statusKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

long long cpuMicros(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks; the fields that follow start after its ")".
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = -1, stime = -1;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  if (utime < 0 || stime < 0) return -1;
  return (utime + stime) * 1000000 / ::sysconf(_SC_CLK_TCK);
}

Summary summarize(std::vector<double> v) {
  Summary s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  s.Median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  s.P90 = at(0.90);
  s.P99 = at(0.99);
  s.Min = v.front();
  s.Max = v.back();
  return s;
}

}  // namespace corvane::bench
