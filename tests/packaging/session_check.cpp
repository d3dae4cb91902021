// session_check: holds a short conversation with an installed or unpacked corvane-acp, the way
// an editor would, against the demo service, and says whether every answer was right.
//
//   session_check PATH/TO/corvane-acp
//
// Exit status 0 when initialize, session/new and one prompt (with a tool call) were answered as
// they should be; 1 with the reason and the bridge's standard error otherwise.
#include <iostream>
#include <string>

#include "support/process.h"

namespace corvane {
namespace {

class SessionCheck {
 public:
  explicit SessionCheck(const std::string& bridgePath) : path(bridgePath) {}

  // Empty when the conversation went as expected, else what went wrong.
  std::string run() {
    if (!service.started()) return "the demo service did not start: " + service.startError();
    ChildProcess bridge(path, {"-service-url", service.url(), "-agent-name", "demo_agent"});
    if (!bridge.started()) return "could not start " + path + ": " + bridge.startError();
    std::string problem = converse(bridge);
    if (problem.empty()) {
      bridge.closeStdin();
      std::string rest = bridge.readToEnd();
      if (!rest.empty()) problem = "output after the last answer: " + rest;
      int status = bridge.wait();
      if (problem.empty() && status != 0) {
        problem = "exit status " + std::to_string(status) + " after standard input closed";
      }
    }
    if (!problem.empty()) problem += "\nstandard error of the bridge:\n" + bridge.stderrText();
    return problem;
  }

 private:
  std::string converse(ChildProcess& bridge) {
    std::vector<Json> lines;
    std::string problem =
        call(bridge, 1, "initialize", {{"protocolVersion", 1}, {"clientCapabilities", {}}}, lines);
    if (!problem.empty()) return problem;
    const Json& init = lines.back()["result"];
    if (init.value("protocolVersion", 0) != 1 ||
        init["agentInfo"].value("name", "") != "demo_agent" ||
        init["agentCapabilities"].value("loadSession", false) != true) {
      return "unexpected initialize result: " + init.dump();
    }

    problem = call(bridge, 2, "session/new", {{"cwd", "/"}, {"mcpServers", Json::array()}}, lines);
    if (!problem.empty()) return problem;
    const Json& created = lines.back()["result"];
    if (!created.contains("sessionId") || !created["sessionId"].is_string() ||
        created["sessionId"].get<std::string>().size() != 36) {
      return "unexpected session/new result: " + created.dump();
    }
    const std::string sessionID = created["sessionId"];

    Json prompt = {{"sessionId", sessionID},
                   {"prompt", Json::array({{{"type", "text"}, {"text", "what is 6*7?"}}})}};
    problem = call(bridge, 3, "session/prompt", prompt, lines);
    if (!problem.empty()) return problem;
    if (lines.back()["result"] != Json({{"stopReason", "end_turn"}})) {
      return "unexpected session/prompt result: " + lines.back().dump();
    }
    std::string agentText;
    bool calculator = false;
    for (size_t i = 0; i + 1 < lines.size(); i++) {
      const Json& line = lines[i];
      if (line.value("method", "") != "session/update" ||
          line["params"].value("sessionId", "") != sessionID) {
        return "not an update of the session: " + line.dump();
      }
      const Json& update = line["params"]["update"];
      const std::string kind = update.value("sessionUpdate", "");
      if (kind == "agent_message_chunk") agentText += update["content"].value("text", "");
      if (kind == "tool_call") calculator |= update.value("title", "") == "calculator";
    }
    if (!calculator) return "the prompt brought no calculator tool call";
    if (agentText.find("42") == std::string::npos) return "the answer lacks 42: " + agentText;
    return "";
  }

  // Sends one request and collects the lines up to its response (the last of lines). Every
  // line must be one JSON object; an error response is a failure.
  std::string call(ChildProcess& bridge, int id, const std::string& method, const Json& params,
                   std::vector<Json>& lines) {
    lines.clear();
    Json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    if (!bridge.writeLine(request.dump())) return method + ": the bridge stopped reading";
    for (;;) {
      std::optional<std::string> line = bridge.readLine(20s);
      if (!line) return method + ": no answer";
      Expected<Json> parsed = parseJSON(*line);
      if (!parsed.ok() || !parsed.value().is_object()) return "not a protocol line: " + *line;
      lines.push_back(parsed.value());
      const Json& message = lines.back();
      if (message.contains("id") && message["id"] == id) {
        if (!message.contains("result")) return method + " failed: " + message.dump();
        return "";
      }
    }
  }

  std::string path;
  DemoService service;
};

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: session_check PATH/TO/corvane-acp\n";
    return 2;
  }
  std::string problem = corvane::SessionCheck(argv[1]).run();
  if (!problem.empty()) {
    std::cerr << "session_check: " << argv[1] << ": " << problem << "\n";
    return 1;
  }
  std::cout << "session_check: " << argv[1] << ": initialize, session/new and a prompt answered\n";
  return 0;
}
