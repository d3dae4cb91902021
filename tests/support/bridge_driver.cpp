#include "support/bridge_driver.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace corvane {

namespace {

// The stack limit is set by a shell that then runs the bridge in its place; under Wine the
// bridge goes straight to Wine, which takes no such limit (see BridgeOptions).
bool throughShell(const BridgeOptions& options) {
  return options.heldStackKiB > 0 && !bridgeUnderWine();
}

std::string programOf(const BridgeOptions& options) {
  return throughShell(options) ? "/bin/sh" : bridgeProgram();
}

std::vector<std::string> argsOf(const std::vector<std::string>& args,
                                const BridgeOptions& options) {
  std::vector<std::string> words = bridgeArgs(args);
  if (!throughShell(options)) return words;
  std::vector<std::string> shell = {
      "-c", "ulimit -s " + std::to_string(options.heldStackKiB) + " && exec \"$@\"", "corvane-acp",
      bridgeProgram()};
  shell.insert(shell.end(), words.begin(), words.end());
  return shell;
}

}  // namespace

std::vector<std::string> serviceArgs(const std::string& serviceURL,
                                     const std::vector<std::string>& more) {
  std::vector<std::string> args = {"-service-url", serviceURL, "-agent-name", "demo_agent"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

BridgeDriver::BridgeDriver(const std::vector<std::string>& args, const ChildProcess::Env& env,
                           BridgeOptions options)
    : proc(programOf(options), argsOf(args, options), env), options(options) {}

void BridgeDriver::send(const Json& message) {
  proc.writeLine(message.dump());
}

void BridgeDriver::request(int id, const std::string& method, const Json& params) {
  send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
}

void BridgeDriver::notify(const std::string& method, const Json& params) {
  send({{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

std::optional<std::string> BridgeDriver::readLine(std::chrono::milliseconds timeout) {
  return proc.readWholeLine(timeout);
}

Json BridgeDriver::next() {
  return next(options.lineWait);
}

Json BridgeDriver::next(std::chrono::milliseconds timeout) {
  std::optional<std::string> line = readLine(timeout);
  if (!line) return nullptr;
  Expected<Json> parsed = parseJSON(*line);
  EXPECT_TRUE(parsed.ok() && parsed.value().is_object()) << "not a protocol line: " << *line;
  return parsed.ok() ? parsed.value() : Json(nullptr);
}

std::vector<Json> BridgeDriver::untilResponse(int id) {
  return untilResponse(id, options.lineWait);
}

std::vector<Json> BridgeDriver::untilResponse(int id, std::chrono::milliseconds timeout) {
  std::vector<Json> lines;
  for (;;) {
    Json line = next(timeout);
    if (line.is_null()) {
      ADD_FAILURE() << noResponse(id, proc);
      lines.push_back(missingResponse(id));
      return lines;
    }
    lines.push_back(line);
    if (line.contains("id") && line["id"] == id) return lines;
  }
}

Json BridgeDriver::call(int id, const std::string& method, const Json& params) {
  request(id, method, params);
  return untilResponse(id).back();
}

std::string BridgeDriver::newSession() {
  return newSessionID(call(nextID++, "session/new", {{"cwd", "/work"}}));
}

std::vector<Json> BridgeDriver::prompt(const std::string& sessionID, const std::string& text) {
  int id = nextID++;
  request(id, "session/prompt", promptParams(sessionID, text));
  return untilResponse(id);
}

void BridgeDriver::cancel(const std::string& sessionID) {
  notify("session/cancel", {{"sessionId", sessionID}});
}

namespace {

// The first line the bridge under test prints for -version, read once.
const std::string& bridgeVersionLine() {
  static const std::string line = [] {
    ChildProcess p(bridgeProgram(), bridgeArgs({"-version"}));
    std::string out = p.readToEnd();
    p.wait();
    return out.substr(0, out.find('\n'));
  }();
  return line;
}

}  // namespace

int bridgeLibcurlVersion() {
  const std::string& line = bridgeVersionLine();
  int major = 0, minor = 0, patch = 0;
  size_t at = line.find("libcurl ");
  if (at == std::string::npos ||
      std::sscanf(line.c_str() + at, "libcurl %d.%d.%d", &major, &minor, &patch) != 3) {
    return 0;
  }
  return major * 10000 + minor * 100 + patch;
}

bool bridgeUnderWine() {
  return bridgeVersionLine().find(", Wine ") != std::string::npos;
}

bool bridgeOnOldLibcurl() {
  return bridgeLibcurlVersion() > 0 && bridgeLibcurlVersion() < 78000;
}

std::string noResponse(int id, ChildProcess& bridge) {
  std::optional<int> status = bridge.exited();
  return "no response to request " + std::to_string(id) + ": " +
         (status ? "the bridge ended with status " + std::to_string(*status)
                 : std::string("the bridge still runs")) +
         "; stderr:\n" + bridge.stderrText();
}

Json missingResponse(int id) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"error", {{"code", 0}, {"message", "no response: the bridge fell silent or ended"}}}};
}

const Json& sessionUpdateOf(const Json& line) {
  static const Json none;
  if (textOf(line, "method") != "session/update") return none;
  const Json* params = member(line, "params");
  const Json* update = params != nullptr ? member(*params, "update") : nullptr;
  return update != nullptr ? *update : none;
}

std::string contentText(const Json& update) {
  const Json* content = member(update, "content");
  return content != nullptr ? textOf(*content, "text") : "";
}

std::string newSessionID(const Json& response) {
  const Json* result = member(response, "result");
  std::string id = result != nullptr ? textOf(*result, "sessionId") : "";
  if (id.empty()) ADD_FAILURE() << "session/new gave no session: " << response.dump();
  return id;
}

Json promptParams(const std::string& sessionID, const std::string& text) {
  return {{"sessionId", sessionID}, {"prompt", Json::array({{{"type", "text"}, {"text", text}}})}};
}

std::vector<std::string> agentChunks(const std::vector<Json>& lines) {
  std::vector<std::string> chunks;
  for (const Json& line : lines) {
    const Json& update = sessionUpdateOf(line);
    if (textOf(update, "sessionUpdate") == "agent_message_chunk") {
      chunks.push_back(contentText(update));
    }
  }
  return chunks;
}

std::vector<std::string> updateKinds(const std::vector<Json>& lines) {
  std::vector<std::string> kinds;
  for (const Json& line : lines) {
    if (textOf(line, "method") == "session/update") {
      kinds.push_back(textOf(sessionUpdateOf(line), "sessionUpdate"));
    }
  }
  return kinds;
}

}  // namespace corvane
