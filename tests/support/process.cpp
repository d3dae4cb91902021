/*
 * Starts child programs for end-to-end tests and talks to them over pipes and HTTP. ChildProcess
 * forks and execs a program with pipes for its three standard streams, plus a report pipe that
 * returns an exec failure's errno. Once the program runs, a drain thread moves stdout and stderr
 * into out and err under mu and wakes readers through changed. readLine, readToEnd, waitForStderr
 * and wait consume those buffers or wait on the outEnded and errEnded flags. httpCall makes one
 * blocking libcurl exchange; DemoService starts the demo program, takes its base URL from its
 * first output line, and drives its control API through httpCall.
 */
#include "process.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

// unit_tests compiles this file too, without the path that CMake gives e2e_tests.
#ifndef CORVANE_DEMO_BIN
#define CORVANE_DEMO_BIN "corvane-demo-service"
#endif
#ifndef CORVANE_ACP_BIN
// Used by bridgeCommand only when CORVANE_ACP_COMMAND yields no words.
#define CORVANE_ACP_BIN "corvane-acp"
#endif

// The POSIX process environment, which environmentWith copies for the child.
extern char** environ;

namespace corvane {
namespace {

// Writing to a child that has exited must fail with EPIPE, not kill the test.
void ignoreSigpipe() {
  static std::once_flag once;
  // SIG_IGN is process-wide and stays for the rest of the run; execChild puts the default back in
  // each child.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Reads errno when called, so it must come right after the failing call, before anything else can
// change errno.
std::string errnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Takes the descriptor by reference and leaves -1 behind, so a second call, or one on a slot never
// opened, closes nothing.
void closeFD(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// In the child between fork and exec: only async-signal-safe calls. The exec failure, if any,
// is reported to the parent through report, which exec closes on success.
[[noreturn]] void execChild(int in, int outFD, int errFD, int report, const char* program,
                            char* const* argv, char* const* envp) {
  // Until report is moved to 3, a failure goes straight through report; the parent then reads
  // these bytes and reaps the exit code 127.
  if (::dup2(in, 0) < 0 || ::dup2(outFD, 1) < 0 || ::dup2(errFD, 2) < 0) {
    int e = errno;
    ssize_t ignored = ::write(report, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  // Moving report to 3 lets the close below keep it; dup2 leaves the copy without close-on-exec,
  // so the fcntl sets it, and a successful execve closes 3, which the parent reads as end of file.
  if (report != 3) ::dup2(report, 3);
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  // When close_range fails, the loop closes descriptors 4 to 65535 one at a time instead.
  if (::close_range(4, ~0U, 0) != 0) {
    for (int fd = 4; fd < 65536; ++fd) ::close(fd);
  }
  // The test ignores SIGPIPE and its threads may block signals; the child starts clean.
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, envp);
  // Reached only when execve failed; its errno goes to the parent through descriptor 3.
  int e = errno;
  ssize_t ignored = ::write(3, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

// Keeps each environ entry, in order, whose name is not in env, then appends env's pairs. Example:
// environ PATH=/bin, HOME=/root and env {HOME, /tmp} give PATH=/bin, HOME=/tmp. An entry without
// '=' takes its whole text as its name.
std::vector<std::string> environmentWith(const ChildProcess::Env& env) {
  std::vector<std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : env) replaced = replaced || n == name;
    if (!replaced) all.emplace_back(entry);
  }
  for (const auto& [n, v] : env) all.push_back(n + "=" + v);
  return all;
}

// Null-terminated for execve; the pointers stay valid only while strings lives unchanged, which is
// why the constructor keeps both vectors until after fork.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const Env& env) {
  ignoreSigpipe();
  // Everything the child needs is built before fork: after it, the child may only make
  // async-signal-safe calls, as the test's other threads may hold locks.
  std::vector<std::string> argvStrings{program};
  // argv[0] is the program path itself.
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = environmentWith(env);
  std::vector<char*> argv = pointersTo(argvStrings), envp = pointersTo(envStrings);

  // O_CLOEXEC everywhere, so children that other threads start meanwhile inherit none of these.
  int in[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, report[2] = {-1, -1};
  // On any failure all eight slots are closed; those not yet created still hold -1, so closeFD
  // skips them.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 ||
      ::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    failure = errnoText("pipe");
    for (int* fd : {in, in + 1, outPipe, outPipe + 1, errPipe, errPipe + 1, report, report + 1})
      closeFD(*fd);
    return;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    execChild(in[0], outPipe[1], errPipe[1], report[1], program.c_str(), argv.data(), envp.data());
  }
  // The parent closes the child's ends even when fork failed. Without closing report[1], the read
  // below would never see end of file; without closing the write ends of the output pipes, drain
  // would never see the child's exit.
  for (int fd : {in[0], outPipe[1], errPipe[1], report[1]}) ::close(fd);
  stdinFD = in[1];
  stdoutFD = outPipe[0];
  stderrFD = errPipe[0];
  // fork failed: childPID stays -1, so started() is false.
  if (pid < 0) {
    failure = errnoText("fork");
    for (int* fd : {&stdinFD, &stdoutFD, &stderrFD}) closeFD(*fd);
    ::close(report[0]);
    return;
  }
  int childErrno = 0;
  ssize_t n;
  // Blocks until the child writes an errno or its exec closes descriptor 3, which gives 0 bytes;
  // EINTR is retried.
  do {
    n = ::read(report[0], &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // The child wrote an errno and exited 127 without running the program; it is reaped here and
  // childPID stays -1.
  if (n > 0) {
    failure = "cannot run " + program + ": " + std::strerror(childErrno);
    ::waitpid(pid, nullptr, 0);
    for (int* fd : {&stdinFD, &stdoutFD, &stderrFD}) closeFD(*fd);
    return;
  }
  // childPID is set only after a successful exec, and the drain thread starts last, once every
  // descriptor field is assigned.
  childPID = pid;
  drainer = std::thread([this] { drain(); });
}

// Order matters: the child is killed and reaped first, then stopDraining makes drain leave within
// one 50 ms poll, and it is joined before stdoutFD and stderrFD are closed, since it polls them.
ChildProcess::~ChildProcess() {
  if (childPID > 0 && !exitStatus) {
    ::kill(childPID, SIGKILL);
    wait(10s);
  }
  closeStdin();
  {
    std::lock_guard<std::mutex> lock(mu);
    stopDraining = true;
  }
  if (drainer.joinable()) drainer.join();
  closeFD(stdoutFD);
  closeFD(stderrFD);
}

// Each round reads the flags under mu, polls without the lock, then appends under mu. The loop
// ends when both streams reach end of file, poll fails with an errno other than EINTR, or
// stopDraining is set.
void ChildProcess::drain() {
  char buf[65536];
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    // A short timeout, so that the destructor's stop is seen also when a grandchild keeps a
    // pipe open, and a hold of the output ends on time.
    int timeoutMs = 50;
    bool outHeld = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopDraining) break;
      // closeStdout's request is carried out here, on the thread that polls stdoutFD, and outEnded
      // wakes closeStdout.
      if (closeOut && outOpen) {
        closeFD(stdoutFD);
        outOpen = false;
        outEnded = true;
        changed.notify_all();
      }
      // outHeldUntil starts at the clock's epoch, so left is negative unless holdOutput set it.
      // Example: 20.3 ms left rounds up to 21, and min(21, 50) gives a 21 ms poll.
      auto left = outHeldUntil - std::chrono::steady_clock::now();
      if (left > std::chrono::steady_clock::duration::zero()) {
        outHeld = true;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeoutMs = static_cast<int>(std::min<decltype(ms)>(ms, timeoutMs));
      }
    }
    // poll ignores a negative descriptor, so a held or ended stdout is skipped while stderr keeps
    // draining; with both at -1, poll just sleeps.
    pollfd fds[2] = {{outOpen && !outHeld ? stdoutFD : -1, POLLIN, 0},
                     {errOpen ? stderrFD : -1, POLLIN, 0}};
    int ready = ::poll(fds, 2, timeoutMs);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // At end of file revents has POLLHUP, so the read below still runs and returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // Any other failed read falls to the else branch and is treated like end of file.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::lock_guard<std::mutex> lock(mu);
      if (n > 0) {
        (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
      } else {
        (i == 0 ? outOpen : errOpen) = false;
        (i == 0 ? outEnded : errEnded) = true;
      }
      changed.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mu);
  // Set however the loop ended, so readers waiting on the flags wake instead of waiting out their
  // timeout.
  outEnded = errEnded = true;
  changed.notify_all();
}

bool ChildProcess::write(std::string_view bytes) {
  // Loops over partial writes and retries EINTR. With SIGPIPE ignored, writing to a child that has
  // exited fails with EPIPE and returns false.
  while (!bytes.empty()) {
    if (stdinFD < 0) return false;
    ssize_t n = ::write(stdinFD, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ChildProcess::writeLine(std::string_view line) {
  std::string withEnd(line);
  withEnd += '\n';
  return write(withEnd);
}

void ChildProcess::closeStdin() {
  closeFD(stdinFD);
}

void ChildProcess::closeStdout() {
  // Without a started child there is no drain thread, and the wait below would never end.
  if (!started()) return;
  std::unique_lock<std::mutex> lock(mu);
  closeOut = true;
  // The drain thread closes it at its next look, at most one poll later; an output that has
  // ended already needs nothing.
  changed.wait(lock, [&] { return stdoutFD < 0 || outEnded; });
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  return takeLine(timeout, false);
}

std::optional<std::string> ChildProcess::readWholeLine(std::chrono::milliseconds timeout) {
  return takeLine(timeout, true);
}

// Example: out "a\nb" with outRead 0 gives "a", and outRead becomes 2. Next, with no '\n' after
// it: nullopt while output runs; once it has ended, readLine gives "b" and outRead becomes min(4,
// 3) = 3, while readWholeLine gives nullopt.
std::optional<std::string> ChildProcess::takeLine(std::chrono::milliseconds timeout,
                                                  bool wholeOnly) {
  std::unique_lock<std::mutex> lock(mu);
  // Lines are taken from outRead on; the consumed front is dropped only now and then, so reading
  // many lines stays linear.
  changed.wait_for(lock, timeout,
                   [&] { return out.find('\n', outRead) != std::string::npos || outEnded; });
  size_t end = out.find('\n', outRead);
  if (end == std::string::npos) {
    if (!outEnded || out.size() == outRead || wholeOnly) return std::nullopt;
    end = out.size();
  }
  std::string line = out.substr(outRead, end - outRead);
  // The min keeps outRead at out.size() when the last line had no "\n".
  outRead = std::min(end + 1, out.size());
  // The front is erased only once more than 64 KiB has been read and that is over half of out.
  // Example: size 100000 with outRead 70000 is erased; with size 150000 it is not.
  if (outRead > 65536 && outRead * 2 > out.size()) {
    out.erase(0, outRead);
    outRead = 0;
  }
  return line;
}

std::string ChildProcess::readToEnd(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu);
  // After a timeout, returns whatever has arrived; bytes the drain thread appends later are kept
  // for the next read.
  changed.wait_for(lock, timeout, [&] { return outEnded; });
  std::string all = out.substr(outRead);
  out.clear();
  outRead = 0;
  return all;
}

void ChildProcess::holdOutput(std::chrono::milliseconds duration) {
  std::lock_guard<std::mutex> lock(mu);
  // A later call replaces the deadline; drain sees it at its next round, at most one 50 ms poll
  // later.
  outHeldUntil = std::chrono::steady_clock::now() + duration;
}

std::string ChildProcess::stderrText() const {
  std::lock_guard<std::mutex> lock(mu);
  return err;
}

bool ChildProcess::waitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu);
  return changed.wait_for(lock, timeout, [&] {
    // An ended stderr also stops the wait, so the second find decides: ending without the text
    // gives false.
    return err.find(text) != std::string::npos || errEnded;
  }) && err.find(text) != std::string::npos;
}

// The status is cached, because waitpid on a child already reaped would fail. A child ended by
// SIGTERM (15) gives 128 + 15 = 143.
std::optional<int> ChildProcess::exited() {
  if (childPID <= 0 || exitStatus) return exitStatus;
  int status = 0;
  if (::waitpid(childPID, &status, WNOHANG) != childPID) return std::nullopt;
  exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exitStatus;
}

void ChildProcess::signal(int sig) {
  // Once exitStatus is set the child is reaped and its pid may be reused, so no signal is sent.
  if (childPID > 0 && !exitStatus) ::kill(childPID, sig);
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (childPID <= 0) return -1;
  if (exitStatus) return *exitStatus;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  pid_t done = 0;
  // Polls every 5 ms. If the child is still running at the deadline, it is killed, reaped and
  // gives -1; a failed waitpid also gives -1.
  while ((done = ::waitpid(childPID, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  if (done == 0) {
    ::kill(childPID, SIGKILL);
    ::waitpid(childPID, &status, 0);
    exitStatus = -1;
  } else if (done < 0) {
    exitStatus = -1;
  } else {
    exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The child's last writes may still sit in the pipes: let the drain thread read them to
    // their end, so that stderrText() after wait() holds everything the child wrote. Bounded,
    // as a grandchild may hold a pipe open.
    std::unique_lock<std::mutex> lock(mu);
    // Bounded by the deadline and by 1 s, whichever comes first.
    changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + 1s),
                       [this] { return outEnded && errEnded; });
  }
  return *exitStatus;
}

namespace {

// libcurl's write callback: returning fewer bytes than it was given would make libcurl abort the
// transfer.
size_t appendBody(char* data, size_t size, size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

}  // namespace

Expected<HttpReply> httpCall(const std::string& method, const std::string& url,
                             const std::string& body, const std::vector<std::string>& headers,
                             std::chrono::milliseconds timeout, const std::string& caFile) {
  static std::once_flag curlReady;
  // curl_global_init runs once per process, since it must not run concurrently.
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("curl_easy_init failed");
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(list, curl_slist_free_all);

  HttpReply reply;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // GET and DELETE send no body. Other methods send body with its explicit size, so an empty body
  // sends 0 bytes. libcurl reads body.data() during perform, while body is still alive.
  if (method != "GET" && method != "DELETE") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  // The body is appended straight into reply.Body, which is returned after perform.
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.Body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Stops libcurl from using signals, which a test with several threads needs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Status 0 means no HTTP answer at all, so the call fails. An answer whose body broke off is
  // still a reply, with ReadError set.
  if (status == 0)
    return fail(std::string("no answer from ") + url + ": " + curl_easy_strerror(rc));
  reply.StatusCode = static_cast<int>(status);
  char* type = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
    reply.ContentType = type;
  }
  if (rc != CURLE_OK) reply.ReadError = curl_easy_strerror(rc);
  return reply;
}

DemoService::DemoService(const std::vector<std::string>& extraArgs)
    : proc(CORVANE_DEMO_BIN, [&] {
        // Port 0 lets the service pick a free port, which it reports on its first output line.
        std::vector<std::string> args{"--port", "0", "--delay-ms", "0", "--quiet"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        return args;
      }()) {
  if (!proc.started()) {
    failure = proc.startError();
    return;
  }
  std::optional<std::string> line = proc.readLine(10s);
  const std::string prefix = "listening on ";
  if (!line || line->rfind(prefix, 0) != 0) {
    failure = "the demo service did not say where it listens (" + line.value_or("no line") + ")";
    return;
  }
  baseURL = line->substr(prefix.size());
}

DemoService::DemoService(const std::string& certFile, const std::string& keyFile,
                         const std::string& ca)
    : DemoService({"--tls-cert", certFile, "--tls-key", keyFile}) {
  // Set after the delegated constructor returns; only call reads it.
  caFile = ca;
}

DemoService::~DemoService() {
  if (!proc.started()) return;
  // wait kills with SIGKILL after 5 s, so proc's destructor then finds exitStatus set and does not
  // kill again.
  proc.signal(SIGTERM);
  proc.wait(5s);
}

std::string DemoService::startError() const {
  return failure + "; stderr: " + proc.stderrText();
}

namespace {

Status expectOK(const Expected<HttpReply>& reply, const std::string& what) {
  if (!reply.ok()) return wrap(reply.error(), what);
  // Any status other than 200 fails, with the service's body as the reason.
  if (reply.value().StatusCode != 200) {
    return fail(what + ": status " + std::to_string(reply.value().StatusCode) + ": " +
                reply.value().Body);
  }
  return std::monostate{};
}

}  // namespace

Status DemoService::setRules(const std::string& rulesJSON) {
  return expectOK(call("POST", "/_demo/rules", rulesJSON), "setting rules");
}

Status DemoService::clearRules() {
  return expectOK(call("DELETE", "/_demo/rules"), "clearing rules");
}

Expected<Json> DemoService::requests() {
  Expected<HttpReply> reply = call("GET", "/_demo/requests");
  Status ok = expectOK(reply, "reading requests");
  if (!ok.ok()) return ok.error();
  Expected<Json> all = parseJSON(reply.value().Body);
  if (!all.ok()) return wrap(all.error(), "reading requests");
  return all;
}

Status DemoService::clearRequests() {
  return expectOK(call("DELETE", "/_demo/requests"), "clearing requests");
}

Expected<HttpReply> DemoService::call(const std::string& method, const std::string& path,
                                      const std::string& body) {
  if (!started()) return fail("the demo service is not running");
  // Without a content type libcurl would label the body as a form, which the service's HTTP
  // library caps at 8 KiB.
  return httpCall(method, baseURL + path, body, {"Content-Type: application/json"}, 30s, caFile);
}

// Splits only at ' ': runs of spaces give no empty words, tabs stay inside words, and there is no
// quoting. Example: "chroot /r /bin/corvane-acp" gives three words.
std::vector<std::string> commandWords(const char* name) {
  std::vector<std::string> words;
  const char* command = std::getenv(name);
  std::string word;
  for (const char* c = command != nullptr ? command : ""; *c != '\0'; ++c) {
    if (*c != ' ') {
      word += *c;
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

namespace {

std::vector<std::string> bridgeCommand() {
  std::vector<std::string> words = commandWords("CORVANE_ACP_COMMAND");
  // Also taken when the variable holds only spaces.
  if (words.empty()) words.push_back(CORVANE_ACP_BIN);
  return words;
}

}  // namespace

std::string bridgeProgram() {
  // bridgeCommand always has at least one word, so front() has an element.
  return bridgeCommand().front();
}

// Example: "qemu-aarch64-static -L ROOT PROGRAM" with args {"-x"} gives {"-L", "ROOT", "PROGRAM",
// "-x"}; the program is qemu-aarch64-static.
std::vector<std::string> bridgeArgs(const std::vector<std::string>& args) {
  std::vector<std::string> words = bridgeCommand();
  words.erase(words.begin());
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

}  // namespace corvane
