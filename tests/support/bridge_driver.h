// bridge_driver.h: corvane-acp run as an editor runs it, for end-to-end tests: started with
// arguments and environment, fed requests and notifications on its standard input, its standard
// output read line by line as protocol messages.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/gojson.h"
#include "support/process.h"

namespace corvane {

struct BridgeOptions {
  // How long next() and untilResponse() wait for a line when not told otherwise: long enough for
  // a loaded machine or an emulator, short enough that a silent bridge fails the test soon.
  std::chrono::milliseconds lineWait = 30s;
  // When not 0, the default stack of the bridge's threads is held to this many KiB (ulimit -s
  // in a shell that then runs the bridge), as on systems that give new threads a small stack.
  // Not under Wine: there every thread's stack is the program's own, from its header.
  int heldStackKiB = 0;
};

// The arguments that point the bridge at serviceURL as agent demo_agent, more after them.
std::vector<std::string> serviceArgs(const std::string& serviceURL,
                                     const std::vector<std::string>& more = {});

// One corvane-acp process driven over its standard input and output: the build under test, or
// the command in CORVANE_ACP_COMMAND (see bridgeProgram), which runs another build in an older
// system's root, under an emulator or under Wine. Every line it writes must be one JSON object.
//
// When the bridge never answers, the calls that wait for an answer fail the test with the
// reason (whether the bridge ended and how, and its standard error) and hand back something a
// test may look at safely: the test goes on to its next check rather than crash the run.
class BridgeDriver {
 public:
  explicit BridgeDriver(const std::vector<std::string>& args, const ChildProcess::Env& env = {},
                        BridgeOptions options = {});

  void send(const Json& message);
  void request(int id, const std::string& method, const Json& params);
  void notify(const std::string& method, const Json& params);

  // The next line of standard output, as it came. Only a line that ends in "\n" counts: the
  // protocol frames every message so, and a piece left without one at the end stays for
  // proc.readToEnd(). nullopt when none came within timeout or the output has ended.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // The next line, decoded; null when none came within the timeout or the output has ended.
  Json next();
  Json next(std::chrono::milliseconds timeout);
  // The lines up to the response to id, that response last. When the bridge falls silent or
  // ends first, a failure is added and missingResponse(id) stands in for the response.
  std::vector<Json> untilResponse(int id);
  std::vector<Json> untilResponse(int id, std::chrono::milliseconds timeout);
  // A request's response alone.
  Json call(int id, const std::string& method, const Json& params);

  // A new session's id; "" (and a failure) when the bridge gave none.
  std::string newSession();
  // A prompt's turn: its lines up to the response.
  std::vector<Json> prompt(const std::string& sessionID, const std::string& text);
  void cancel(const std::string& sessionID);

  // The process itself, as ChildProcess has it.
  void closeStdin() { proc.closeStdin(); }
  std::string readToEnd(std::chrono::milliseconds timeout = 10s) { return proc.readToEnd(timeout); }
  int wait(std::chrono::milliseconds timeout = 10s) { return proc.wait(timeout); }
  std::string stderrText() const { return proc.stderrText(); }
  bool waitForStderr(std::string_view text, std::chrono::milliseconds timeout = 10s) {
    return proc.waitForStderr(text, timeout);
  }

  ChildProcess proc;
  int nextID = 100;  // the id of the next request that newSession() or prompt() sends

 private:
  BridgeOptions options;
};

// The version of the libcurl that the bridge under test loads, as 10000 * major + 100 * minor +
// patch (77400 for 7.74.0), read from its -version line once; 0 when it names none (the Windows
// build, on WinHTTP).
int bridgeLibcurlVersion();
// The bridge loads a libcurl older than 7.80, which lacks a hook the transport uses, so it falls
// back to other means: see CurlTransport.
bool bridgeOnOldLibcurl();
// The bridge under test is the Windows build running under Wine. Wine's WinHTTP ends a chunked
// answer that the connection cut short as if it were whole, and hands over a chunk's bytes only
// once the next chunk begins: a stream dropped mid-body cannot be told from a whole one there,
// and an event that the service follows with silence does not arrive.
bool bridgeUnderWine();

// Why a response to id never came, for the failure: whether the bridge ended (and how) or still
// runs, and its standard error.
std::string noResponse(int id, ChildProcess& bridge);
// What untilResponse hands back in place of a response that never came: an error response to
// id, so that a test may always look at the last line, and its checks of that line fail too
// rather than read past the end of an empty list.
Json missingResponse(int id);
// The session/update payload (params.update) of a line; null when the line carries none. Safe
// on any line, whatever its shape.
const Json& sessionUpdateOf(const Json& line);
// The text of an update's content (content.text); "" when it has none.
std::string contentText(const Json& update);
// The sessionId of a session/new response; "" (and a failure) when it has none.
std::string newSessionID(const Json& response);

Json promptParams(const std::string& sessionID, const std::string& text);
// The agent message chunks of a turn's lines, in order.
std::vector<std::string> agentChunks(const std::vector<Json>& lines);
// The kinds of session updates of a turn's lines ("tool_call", ...), in order.
std::vector<std::string> updateKinds(const std::vector<Json>& lines);

}  // namespace corvane
