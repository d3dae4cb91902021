#include "bridge.h"

#include "ids.h"

namespace corvane {

namespace {
ServiceIdentity identityOf(BridgeConfig& cfg) {
  while (!cfg.serviceURL.empty() && cfg.serviceURL.back() == '/') cfg.serviceURL.pop_back();
  if (!cfg.extraInputs || !cfg.extraInputs->is_object()) cfg.extraInputs = Json::object();
  return ServiceIdentity{cfg.serviceURL, cfg.agentName, cfg.tsTenant, cfg.eiToken};
}
}  // namespace

CorvaneACPAgent::CorvaneACPAgent(BridgeConfig config, HttpTransport& http, LineSink& sink)
    : makeUUID(newUUID), now(nowRFC3339), cfg(std::move(config)), service(identityOf(cfg), http),
      out(sink) {}

std::optional<jsonrpcResponse> CorvaneACPAgent::handleRequest(const jsonrpcRequest& req) {
  return errorResponse(req, kMethodNotFound, "Method not found: " + req.Method);
}
jsonrpcResponse CorvaneACPAgent::handleInitialize(const jsonrpcRequest& req) {
  return resultResponse(req, Json::object());
}
jsonrpcResponse CorvaneACPAgent::handleNewSession(const jsonrpcRequest& req) {
  return resultResponse(req, Json::object());
}
jsonrpcResponse CorvaneACPAgent::handleListSessions(const jsonrpcRequest& req) {
  return resultResponse(req, Json::object());
}
jsonrpcResponse CorvaneACPAgent::handleLoadSession(const jsonrpcRequest& req) {
  return resultResponse(req, Json::object());
}
jsonrpcResponse CorvaneACPAgent::handlePrompt(const jsonrpcRequest& req) {
  return resultResponse(req, Json::object());
}
bool CorvaneACPAgent::requestCancel(const std::string&) { return false; }

void CorvaneACPAgent::sendNotification(const std::string&, const std::string& method,
                                       const Json& params) {
  out.writeLine(encodeNotification(method, params));
}
void CorvaneACPAgent::sendUserMessage(const std::string& sessionID, const std::string& text) {
  sendNotification(sessionID, "session/update", userMessageChunk(sessionID, text));
}
void CorvaneACPAgent::sendAgentMessage(const std::string& sessionID, const std::string& text) {
  sendNotification(sessionID, "session/update", agentMessageChunk(sessionID, text));
}
void CorvaneACPAgent::sendStartToolCall(const std::string& sessionID, const std::string& tcID,
                                        const std::string& title, const RawValue& rawInput,
                                        const RawValue& rawOutput, const std::string& status) {
  sendNotification(sessionID, "session/update",
                   toolCallStart(sessionID, tcID, title, rawInput, rawOutput, status));
}
void CorvaneACPAgent::sendStartToolCallWithContent(const std::string& sessionID,
                                                   const std::string& tcID,
                                                   const std::string& title,
                                                   const std::string& contentText) {
  sendNotification(sessionID, "session/update",
                   toolCallWithContent(sessionID, tcID, title, contentText));
}
void CorvaneACPAgent::sendUpdateToolCall(const std::string& sessionID, const std::string& tcID,
                                         const std::string& status, const RawValue& rawOutput) {
  sendNotification(sessionID, "session/update",
                   toolCallUpdate(sessionID, tcID, status, rawOutput));
}

std::optional<SessionState> CorvaneACPAgent::session(const std::string& sessionID) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = sessions.find(sessionID);
  if (it == sessions.end()) return std::nullopt;
  return it->second;
}
size_t CorvaneACPAgent::sessionCount() {
  std::lock_guard<std::mutex> lock(mu);
  return sessions.size();
}
std::optional<std::string> CorvaneACPAgent::newToolCallID() {
  Expected<std::string> id = makeUUID();
  if (!id.ok()) return std::nullopt;
  return id.value();
}
std::optional<SessionState> CorvaneACPAgent::beginTurn(const std::string& sessionID) {
  std::lock_guard<std::mutex> lock(mu);
  pendingToolCalls.erase(sessionID);
  streamedNodes.erase(sessionID);
  auto it = sessions.find(sessionID);
  if (it == sessions.end()) return std::nullopt;
  return it->second;
}
Json CorvaneACPAgent::runInputs(const std::string& userText) const {
  Json inputs = *cfg.extraInputs;
  inputs[cfg.userInputField] = userText;
  return inputs;
}

}  // namespace corvane
