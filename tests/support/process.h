// process.h: child processes for end-to-end tests: the bridge run as a client runs it, and the
// demo service it talks to.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "base/gojson.h"

namespace corvane {

using namespace std::chrono_literals;

// A program started with pipes on its standard input, output and error. Both outputs are
// drained by a background thread from the start, so a child that writes much never blocks on a
// test that is not reading yet.
class ChildProcess {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // Starts program (a path, not looked up in PATH) with args; env entries are set on top of
  // this process's environment, replacing a variable of the same name. The child inherits no
  // other descriptor. See started().
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const Env& env = {});
  // A child still running is killed (SIGKILL) and reaped.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False when the program could not be started; startError() then says why.
  bool started() const { return childPID > 0; }
  const std::string& startError() const { return failure; }
  pid_t pid() const { return childPID; }

  // Writes to the child's standard input; false once it is closed or the child stopped reading.
  bool write(std::string_view bytes);
  bool writeLine(std::string_view line);  // line and "\n"
  void closeStdin();
  // Closes the test's end of the child's standard output, as a client that closes the program's
  // output: the child's next write there fails. Returns once it is closed; what came before is
  // still there to read.
  void closeStdout();

  // The next line of standard output without its "\n". nullopt when none arrives within timeout
  // or the output has ended; a last line without "\n" is returned before that end.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 10s);
  // As readLine, but only a line that ends in "\n": a last piece without one is no line, and
  // stays for readToEnd.
  std::optional<std::string> readWholeLine(std::chrono::milliseconds timeout = 10s);
  // The rest of standard output up to its end, or what came within timeout.
  std::string readToEnd(std::chrono::milliseconds timeout = 10s);
  // Leaves standard output unread for duration, as a client that is busy elsewhere: once the
  // pipe is full, the child's writes to it wait. readLine still hands over what was read before.
  void holdOutput(std::chrono::milliseconds duration);

  // Everything written to standard error so far; safe at any time.
  std::string stderrText() const;
  // Waits until standard error contains text; false after timeout.
  bool waitForStderr(std::string_view text, std::chrono::milliseconds timeout = 10s);

  // The exit code (as wait gives it) once the child has ended, nullopt while it runs; does not
  // wait.
  std::optional<int> exited();

  void signal(int sig);
  // Waits for the child to end: its exit code, or 128 + the signal that ended it. A child still
  // running after timeout is killed (SIGKILL) and -1 returned.
  int wait(std::chrono::milliseconds timeout = 10s);

 private:
  void drain();
  std::optional<std::string> takeLine(std::chrono::milliseconds timeout, bool wholeOnly);

  pid_t childPID = -1;
  std::string failure;
  int stdinFD = -1, stdoutFD = -1, stderrFD = -1;
  std::optional<int> exitStatus;

  // mu guards the buffers and flags below, filled by the drain thread.
  mutable std::mutex mu;
  std::condition_variable changed;
  std::string out, err;
  size_t outRead = 0;                                  // how much of out readLine has handed over
  std::chrono::steady_clock::time_point outHeldUntil;  // see holdOutput
  bool outEnded = false, errEnded = false, stopDraining = false;
  bool closeOut = false;  // closeStdout asks the drain thread, which polls the descriptor
  std::thread drainer;
};

// The bridge as end-to-end tests start it: CORVANE_ACP_BIN, the build under test, or else the
// command in the variable CORVANE_ACP_COMMAND, its words split at spaces, which runs another
// build of it: a release program in an older system's root (chroot ROOT PROGRAM) or under an
// emulator (qemu-aarch64-static -L ROOT PROGRAM). bridgeArgs puts the command's own words
// before args.
std::string bridgeProgram();
std::vector<std::string> bridgeArgs(const std::vector<std::string>& args);
// The words of the command in the environment variable name, split at spaces; none when unset.
std::vector<std::string> commandWords(const char* name);

// One whole HTTP answer.
struct HttpReply {
  int StatusCode = 0;
  std::string ContentType;
  std::string Body;       // as much as arrived
  std::string ReadError;  // set when the body broke off (a dropped connection); Body has the part
};

// One HTTP exchange through libcurl, with no headers but those given ("Name: value"). An
// https URL's server is checked against caFile when one is given. Fails only when no answer came
// at all.
Expected<HttpReply> httpCall(const std::string& method, const std::string& url,
                             const std::string& body = "",
                             const std::vector<std::string>& headers = {},
                             std::chrono::milliseconds timeout = 30s,
                             const std::string& caFile = "");

// The demo service (CORVANE_DEMO_BIN) on a free port of 127.0.0.1, quiet and without delays,
// for one test. Stopped with SIGTERM (then SIGKILL) when destroyed.
class DemoService {
 public:
  explicit DemoService(const std::vector<std::string>& extraArgs = {});
  // Over HTTPS with the certificate and key (--tls-cert, --tls-key); the control API trusts
  // caFile.
  DemoService(const std::string& certFile, const std::string& keyFile, const std::string& caFile);
  ~DemoService();

  // False when the service did not start or never said where it listens; startError() says
  // why, with what the service wrote to standard error.
  bool started() const { return !baseURL.empty(); }
  std::string startError() const;
  // "http://127.0.0.1:PORT" (https for TLS), the base URL for the bridge's -service-url.
  const std::string& url() const { return baseURL; }
  ChildProcess& process() { return proc; }

  // Replaces every fault rule by those of rulesJSON, a JSON array of rule objects (see
  // tools/demo_service/fault_rules.h). Fails when the service rejects them, with its reason.
  Status setRules(const std::string& rulesJSON);
  Status clearRules();
  // The requests that the service received since the start or the last clearRequests(), oldest
  // first; each {"method","path","query","target","headers":{name: value},"body","remote_port"},
  // header names as the client spelt them, remote_port the client's end of the connection.
  // Requests to the control API are not among them.
  Expected<Json> requests();
  Status clearRequests();

  // An exchange with the service: path is appended to url(), query included.
  Expected<HttpReply> call(const std::string& method, const std::string& path,
                           const std::string& body = "");

 private:
  ChildProcess proc;
  std::string baseURL, failure, caFile;
};

}  // namespace corvane
