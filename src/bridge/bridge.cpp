#include "bridge/bridge.h"

#include <algorithm>

#include "base/text.h"
#include "bridge/history_replay.h"
#include "bridge/prompt_text.h"
#include "bridge/turn.h"
#include "platform/ids.h"
#include "platform/log.h"
#include "platform/system.h"
#include "service/trace_context.h"

namespace corvane {

namespace {

ServiceIdentity identityOf(BridgeConfig& cfg) {
  while (!cfg.serviceURL.empty() && cfg.serviceURL.back() == '/') cfg.serviceURL.pop_back();
  if (!cfg.extraInputs || !cfg.extraInputs->is_object()) cfg.extraInputs = Json::object();
  return ServiceIdentity{cfg.serviceURL, cfg.agentName, cfg.tsTenant, cfg.eiToken,
                         cfg.userInputField};
}

jsonrpcResponse cancelledResponse(const jsonrpcRequest& req) {
  return errorResponse(req, kRequestCancelled, "Request cancelled");
}

// "agent - 0123abcd": a title for a thread the service offered without one.
std::string shortTitle(const std::string& graphName, const std::string& threadID) {
  return graphName + " - " + threadID.substr(0, 8);
}

// What a turn whose run could not be followed tells the user after its error.
constexpr const char* kReopenThreadText =
    "The service may still have the whole answer: reopen the thread to see it.";

// 401 and 403 read as a missing thread or a bare status otherwise. What the user is told to
// check names the settings alone, never their values.
bool refusesCredentials(int status) {
  return status == 401 || status == 403;
}
std::string credentialsRefusedText(int status) {
  return "The service refused the credentials (" + std::to_string(status) +
         "): check -ei-token (EI_TOKEN) and -ts-tenant (TS_TENANT).";
}

// A turn that failed tells the user why, as the last of its text; a refusal of the credentials
// adds a line that says so.
void showTurnFailure(UpdateWriter& updates, const Failure& failure) {
  LOG("Stream failed: " + failure.Text);
  std::string cause;
  if (failure.HTTP && refusesCredentials(failure.HTTP->StatusCode)) {
    // Appended, not "\n" + text: MinGW's g++ 12 takes the latter for an overlapping copy.
    cause.append("\n").append(credentialsRefusedText(failure.HTTP->StatusCode));
  }
  if (failure.is(Failure::Kind::ServiceStatus) && failure.HTTP) {
    updates.sendAgentMessage("[error] " + failure.HTTP->text() + cause);
  } else if (failure.is(Failure::Kind::FollowFailed)) {
    updates.sendAgentMessage("[error] Stream failed: " + failure.Text + "\n" + kReopenThreadText);
  } else {
    updates.sendAgentMessage("[error] Stream failed: " + failure.Text + cause);
  }
}

}  // namespace

CorvaneACPAgent::CorvaneACPAgent(BridgeConfig config, HttpTransport& http, LineSink& sink)
    : makeUUID(newUUID),
      now(nowRFC3339),
      workingDirectory(currentDirectory()),
      cfg(std::move(config)),
      service(identityOf(cfg), http),
      out(sink) {}

std::optional<jsonrpcResponse> CorvaneACPAgent::handleRequest(const jsonrpcRequest& req,
                                                              uint64_t inputLine) {
  LOG("ACP request: " + req.Method);
  if (req.Method == "initialize") return handleInitialize(req);
  if (req.Method == "session/new") return handleNewSession(req);
  if (req.Method == "session/load") return handleLoadSession(req, inputLine);
  if (req.Method == "session/list") return handleListSessions(req, inputLine);
  if (req.Method == "session/prompt") return handlePrompt(req, inputLine);
  if (req.Method == "session/resume") return handleResumeSession(req, inputLine);
  if (req.Method == "session/close") return handleCloseSession(req, inputLine);
  if (req.Method == "session/set_config_option") return handleSetConfigOption(req);
  if (req.Method == "session/cancel") {
    std::string sessionID = RecordReader(paramsObject(req)).text("sessionId");
    if (cancelSession(sessionID, inputLine)) {
      LOG("Cancel requested for session " + sessionID);
    } else {
      LOG("Cancel for session " + sessionID + ": no prompt running on it");
    }
    // ACP sends it as a notification; one sent as a request gets an empty result.
    if (!req.ID) return std::nullopt;
    return resultResponse(req, Json::object());
  }
  if (req.Method == "$/cancel_request") {
    std::optional<Json> id = RecordReader(paramsObject(req)).any("requestId");
    // An id that names nothing under way (answered already, say) is no error: the two crossed.
    if (id && cancelRequest(*id)) LOG("Cancel requested for request " + writeJSON(*id));
    if (!req.ID) return std::nullopt;
    return resultResponse(req, Json::object());
  }
  LOG("Unknown method: " + req.Method);
  return errorResponse(req, kMethodNotFound, "Method not found: " + req.Method);
}

jsonrpcResponse CorvaneACPAgent::handleInitialize(const jsonrpcRequest& req) {
  const Json params = paramsObject(req);
  const Json* capabilities = member(params, "clientCapabilities");
  const Json* session = capabilities ? member(*capabilities, "session") : nullptr;
  const Json* options = session ? member(*session, "configOptions") : nullptr;
  const Json* booleans = options ? member(*options, "boolean") : nullptr;
  clientShowsBooleans = booleans != nullptr && booleans->is_object();
  // Announced as an object ({}); null, or a value of another kind, announces nothing.
  const Json* notices = session ? member(*session, "notices") : nullptr;
  clientShowsNotices = notices != nullptr && notices->is_object();
  Json result{
      {"protocolVersion", protocolVersion},
      {"agentCapabilities",
       {{"loadSession", true},
        {"promptCapabilities", {{"embeddedContext", true}}},
        {"sessionCapabilities",
         {{"close", Json::object()}, {"list", Json::object()}, {"resume", Json::object()}}}}},
      {"agentInfo", {{"name", cfg.agentName}, {"version", cfg.agentVersion}}},
  };
  if (whenInitialized) whenInitialized();
  return resultResponse(req, std::move(result));
}

jsonrpcResponse CorvaneACPAgent::handleNewSession(const jsonrpcRequest& req) {
  Json params = paramsObject(req);
  RecordReader record(params);
  std::string cwd = record.text("cwd");

  Expected<std::string> sessionID = makeUUID();
  if (!sessionID.ok()) {
    LOG("Failed to create session: " + sessionID.error().Text);
    return errorResponse(req, kInternalError, "Internal error: no session id could be made");
  }
  Expected<std::string> threadID = makeUUID();
  if (!threadID.ok()) {
    LOG("Failed to create session: " + threadID.error().Text);
    return errorResponse(req, kInternalError, "Internal error: no session id could be made");
  }
  auto session = std::make_shared<Session>();
  session->State = SessionState{sessionID.value(),
                                threadID.value(),
                                cfg.agentName,
                                cwd,
                                "Session with " + cfg.agentName,
                                "",
                                true,
                                defaultConfigValues(cfg.configOptions)};
  {
    std::lock_guard<std::mutex> lock(mu);
    sessions[sessionID.value()] = std::move(session);
  }
  LOG("Created ACP session " + sessionID.value() + " -> thread " + threadID.value() +
      " (agent=" + cfg.agentName + ")");
  Json result{{"sessionId", sessionID.value()}};
  addConfigOptions(result, sessionID.value());
  return resultResponse(req, std::move(result));
}

void CorvaneACPAgent::registerThread(const std::string& threadID, const std::string& cwd,
                                     const std::string& title) {
  std::lock_guard<std::mutex> lock(mu);
  std::shared_ptr<Session>& entry = sessions[threadID];
  if (entry) {
    // An existing entry keeps its title and cwd; one first met in a listing, which has none,
    // takes the cwd of a later load or resume.
    if (entry->State.Cwd.empty()) entry->State.Cwd = cwd;
    return;
  }
  entry = std::make_shared<Session>();
  SessionState& s = entry->State;
  s.SessionID = s.ThreadID = threadID;
  s.AgentName = cfg.agentName;
  s.Cwd = cwd;
  s.Title = title;
  s.Config = defaultConfigValues(cfg.configOptions);
}

std::map<std::string, std::string> CorvaneACPAgent::heldCwds() {
  std::map<std::string, std::string> held;
  std::lock_guard<std::mutex> lock(mu);
  for (const auto& [id, session] : sessions) {
    const SessionState& s = session->State;
    if (s.Cwd.empty()) continue;
    // The session named after the thread (a load or resume) speaks for it before one that
    // session/new made for it.
    auto [it, added] = held.emplace(s.ThreadID, s.Cwd);
    if (!added && s.SessionID == s.ThreadID) it->second = s.Cwd;
  }
  return held;
}

std::string CorvaneACPAgent::listedCwd(const std::string& held, const std::string& asked) const {
  if (!held.empty()) return held;
  if (!asked.empty()) return asked;
  return workingDirectory;
}

void CorvaneACPAgent::addConfigOptions(Json& result, const std::string& sessionID) {
  if (cfg.configOptions.empty()) return;
  ConfigValues values;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = sessions.find(sessionID);
    // A session closed meanwhile shows the defaults, as it would if opened again.
    values =
        it != sessions.end() ? it->second->State.Config : defaultConfigValues(cfg.configOptions);
  }
  Json list = configOptionsJSON(cfg.configOptions, values, clientShowsBooleans);
  if (!list.empty()) result["configOptions"] = std::move(list);
}

jsonrpcResponse CorvaneACPAgent::handleSetConfigOption(const jsonrpcRequest& req) {
  Json params = paramsObject(req);
  const Json* sessionID = member(params, "sessionId");
  const Json* configID = member(params, "configId");
  const Json* value = member(params, "value");
  if (!sessionID || !sessionID->is_string() || !configID || !configID->is_string() || !value) {
    return errorResponse(req, kInvalidParams,
                         "Invalid params: sessionId, configId and value are required");
  }
  const std::string id = sessionID->get<std::string>(), option = configID->get<std::string>();
  const bool booleans = clientShowsBooleans;
  const ConfigOption* declared = findConfigOption(cfg.configOptions, option, booleans);
  if (declared == nullptr) {
    return errorResponse(req, kInvalidParams, "Unknown config option: " + option);
  }
  if (Status valid = checkConfigValue(*declared, *value); !valid.ok()) {
    return errorResponse(req, kInvalidParams, "Invalid config value: " + valid.error().Text);
  }
  ConfigValues values;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) {
      // Closed, or never held: the code and data by which clients know a missing session.
      return errorResponse(req, kResourceNotFound, "Unknown session: " + id,
                           Json{{"sessionId", id}});
    }
    // A turn under way keeps the values it started with; the next one takes this.
    it->second->State.Config[declared->ID] = *value;
    values = it->second->State.Config;
  }
  LOG("Session " + id + ": config option " + option + " set to " + writeJSON(*value));
  return resultResponse(
      req, Json{{"configOptions", configOptionsJSON(cfg.configOptions, values, booleans)}});
}

jsonrpcResponse CorvaneACPAgent::handleListSessions(const jsonrpcRequest& req, uint64_t inputLine) {
  Json params = paramsObject(req);
  RecordReader record(params);
  std::string cwd = record.text("cwd");
  if (requestCancelled(inputLine)) return cancelledResponse(req);

  // An empty list, never null: clients type sessions as a list and fail on null.
  Json entries = Json::array();
  Expected<HttpResponse> answer =
      service.listThreads({requestStopFlag(inputLine), traceHeaders(params)});
  if (requestCancelled(inputLine)) return cancelledResponse(req);
  bool fromService = false;
  if (!answer.ok()) {
    LOG("Failed to fetch threads from backend: " + answer.error().Text);
  } else if (refusesCredentials(answer.value().StatusCode)) {
    LOG("Listing threads: " + credentialsRefusedText(answer.value().StatusCode) +
        " Listing this bridge's own sessions instead.");
  } else if (answer.value().StatusCode == 200) {
    // A list of another shape is no list: the bridge's own table stands in, as for a 500.
    if (Expected<Json> threads = decodeThreadList(answer.value().Body); threads.ok()) {
      fromService = true;
      const std::map<std::string, std::string> held = heldCwds();
      for (const auto& [threadID, thread] : threads.value().items()) {
        std::string title = textOf(thread, "title");
        if (title.empty()) {
          std::string graph = textOf(thread, "graph_name");
          title = shortTitle(graph.empty() ? cfg.agentName : graph, threadID);
        }
        // A listing gives a thread no cwd of its own: the next listing may name another.
        registerThread(threadID, "", title);
        auto known = held.find(threadID);
        const std::string shown = listedCwd(known != held.end() ? known->second : "", cwd);
        entries.push_back(Json{{"sessionId", threadID}, {"cwd", shown}, {"title", title}});
      }
    }
  }
  if (!fromService) {
    const std::map<std::string, std::string> held = heldCwds();
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [id, session] : sessions) {
      const SessionState& s = session->State;
      auto known = held.find(s.ThreadID);
      const std::string own = s.Cwd.empty() && known != held.end() ? known->second : s.Cwd;
      // A thread first met in a listing, and held by no session with a cwd, belongs to every
      // cwd, as in the service's list.
      if (!cwd.empty() && !own.empty() && cwd != own) continue;
      Json entry{{"sessionId", s.SessionID}, {"cwd", listedCwd(own, cwd)}};
      if (!s.Title.empty()) entry["title"] = s.Title;
      if (!s.UpdatedAt.empty()) entry["updatedAt"] = s.UpdatedAt;
      entries.push_back(std::move(entry));
    }
  }
  return resultResponse(req, Json{{"sessions", std::move(entries)}});
}

jsonrpcResponse CorvaneACPAgent::handleLoadSession(const jsonrpcRequest& req, uint64_t inputLine) {
  Json params = paramsObject(req);
  RecordReader record(params);
  std::string sessionID = record.text("sessionId");
  std::string cwd = record.text("cwd");
  // Given up before its turn came: the session is not taken up at all.
  if (requestCancelled(inputLine)) return cancelledResponse(req);
  registerThread(sessionID, cwd, shortTitle(cfg.agentName, sessionID));
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> lock(mu);
    const InFlight* request = inFlightLocked(inputLine);
    // Closed before its turn came, or given up since the look above: nothing to show.
    const bool skip = request != nullptr && (request->SessionClosed || request->Cancelled);
    auto it = sessions.find(sessionID);
    if (!skip && it != sessions.end()) {
      session = it->second;
      beginWork(*session, Work::Load, inputLine);
    }
  }
  if (session) {
    loadSessionHistory(sessionID, traceHeaders(params), &session->Stop);
    endWork(*session);  // a load stopped part way has nothing more to say
  }
  if (requestCancelled(inputLine)) return cancelledResponse(req);
  Json result = Json::object();
  addConfigOptions(result, sessionID);
  return resultResponse(req, std::move(result));
}

jsonrpcResponse CorvaneACPAgent::handlePrompt(const jsonrpcRequest& req, uint64_t inputLine) {
  Json params = paramsObject(req);
  RecordReader record(params);
  std::string sessionID = record.text("sessionId");
  const Json* prompt = record.list("prompt");
  std::string userText = extractPromptText(prompt);

  // Accept. The check and the start are one step under mu, so a cancel lands either before (and
  // this prompt never runs) or after (and stops the turn), never in between. A prompt that waited
  // behind a turn when its session was closed answers "cancelled" too.
  std::shared_ptr<Session> session;
  SessionState state;
  {
    std::lock_guard<std::mutex> lock(mu);
    const InFlight* request = inFlightLocked(inputLine);
    auto it = sessions.find(sessionID);
    if (request != nullptr && request->Cancelled) {
      LOG("Prompt on session " + sessionID + " given up before it started");
      return cancelledResponse(req);
    }
    if (request == nullptr || !request->SessionCancelled) {
      if (it == sessions.end()) {
        return errorResponse(req, kInvalidParams, "Unknown session: " + sessionID);
      }
      session = it->second;
      state = session->State;  // the turn runs with the values it started with
      beginWork(*session, Work::Prompt, inputLine);
    }
  }
  if (!session) {
    // The editor pressed Stop while this prompt still waited in line.
    LOG("Prompt on session " + sessionID + " cancelled before it started");
    return resultResponse(req, Json{{"stopReason", "cancelled"}});
  }
  LOG("ACP prompt on session " + sessionID + ": " + truncate(userText, 80) + "...");

  // Run. Every service request of the turn carries the editor's trace context, if it sent one.
  Turn turn(service, out, sessionID, ids(), &session->Stop, traceHeaders(params), cfg.streamSilence,
            clientShowsNotices ? NoticeForm::Notice : NoticeForm::AgentText);
  const Json inputs = runInputs(userText, state.Config);
  Status ran = cfg.streamMode
                   ? turn.streamPrompt(state.ThreadID,
                                       Json{{"files", Json::array()}, {"inputs", inputs}}, userText)
                   : turn.nonStreamPrompt(state.ThreadID, Json{{"inputs", inputs}});

  // End. After the follow of a dropped stream, so that a cancel or a close still reached it.
  const bool stopped = endWork(*session);
  if (stopped || (!ran.ok() && ran.error().is(Failure::Kind::Cancelled))) {
    LOG("Prompt on session " + sessionID + " cancelled");
    turn.failPendingToolCalls();
    // Given up by its id ($/cancel_request), the request itself is what was cancelled; by
    // session/cancel or a close, the turn ended with the stop reason that says so.
    if (requestCancelled(inputLine)) return cancelledResponse(req);
    return resultResponse(req, Json{{"stopReason", "cancelled"}});
  }
  if (!ran.ok()) showTurnFailure(turn.writer(), ran.error());
  // After the turn's last other update, before its session info and its answer.
  turn.failPendingToolCalls();
  if (ran.ok()) finishTurn(turn.writer(), sessionID, userText);
  return resultResponse(req, Json{{"stopReason", "end_turn"}});
}

void CorvaneACPAgent::finishTurn(UpdateWriter& updates, const std::string& sessionID,
                                 const std::string& userText) {
  std::string stamp = now();
  std::string title;
  {
    std::lock_guard<std::mutex> lock(mu);
    // session/close may have removed the session while its turn ended.
    auto it = sessions.find(sessionID);
    if (it == sessions.end()) return;
    SessionState& state = it->second->State;
    state.UpdatedAt = stamp;
    if (state.AwaitingTitle) title = threadTitle(userText);
    if (!title.empty()) {
      state.Title = title;
      state.AwaitingTitle = false;
    }
  }
  // The editor names the thread and orders its history by this; it is the turn's last update.
  updates.sendSessionInfo(title, stamp);
}

void CorvaneACPAgent::beginWork(Session& session, Work work, uint64_t inputLine) {
  session.Running = work;
  session.RunningLine = inputLine;
  session.Stop = allStopped;
}

bool CorvaneACPAgent::endWork(Session& session) {
  std::lock_guard<std::mutex> lock(mu);
  session.Running = Work::None;
  return session.Stop.exchange(false);
}

jsonrpcResponse CorvaneACPAgent::handleResumeSession(const jsonrpcRequest& req,
                                                     uint64_t inputLine) {
  Json params = paramsObject(req);
  RecordReader record(params);
  std::string sessionID = record.text("sessionId");
  if (requestCancelled(inputLine)) return cancelledResponse(req);
  registerThread(sessionID, record.text("cwd"), shortTitle(cfg.agentName, sessionID));
  LOG("Resumed ACP session " + sessionID);
  Json result = Json::object();
  addConfigOptions(result, sessionID);
  return resultResponse(req, std::move(result));
}

jsonrpcResponse CorvaneACPAgent::handleCloseSession(const jsonrpcRequest& req, uint64_t inputLine) {
  const Json* id =
      req.Params && req.Params->is_object() ? member(*req.Params, "sessionId") : nullptr;
  if (id == nullptr || !id->is_string()) {
    return errorResponse(req, kInvalidParams, "Invalid params: sessionId must be a string");
  }
  std::string sessionID = id->get<std::string>();
  stopForClose(sessionID, inputLine);  // done already when the server dispatched it
  bool held = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    held = sessions.erase(sessionID) != 0;
  }
  // Closed before, or never known: already the end state the client asks for, so the answer is
  // the same as for the first close, and an editor that closes twice shows no error.
  if (held) LOG("Closed ACP session " + sessionID);
  return resultResponse(req, Json::object());
}

void CorvaneACPAgent::markWaitingLocked(const std::string& sessionID, uint64_t inputLine,
                                        bool closed) {
  // Only requests read before inputLine: what comes after a cancel or close is the client's
  // next wish. A request already begun is marked too: it looks at the mark as it begins.
  for (auto it = inFlight.begin(); it != inFlight.end() && it->first < inputLine; ++it) {
    InFlight& request = *it->second;
    if (request.SessionID != sessionID) continue;
    request.SessionCancelled = true;
    if (closed) request.SessionClosed = true;
  }
}

bool CorvaneACPAgent::cancelSession(const std::string& sessionID, uint64_t inputLine) {
  std::lock_guard<std::mutex> lock(mu);
  markWaitingLocked(sessionID, inputLine, false);
  auto it = sessions.find(sessionID);
  if (it == sessions.end()) return false;
  Session& session = *it->second;
  if (session.Running != Work::Prompt) return false;  // a replay is no turn: it goes on
  session.Stop = true;
  return true;
}

void CorvaneACPAgent::stopForClose(const std::string& sessionID, uint64_t inputLine) {
  std::lock_guard<std::mutex> lock(mu);
  markWaitingLocked(sessionID, inputLine, true);
  auto it = sessions.find(sessionID);
  if (it != sessions.end() && it->second->Running != Work::None) it->second->Stop = true;
}

void CorvaneACPAgent::beginRequest(const std::optional<Json>& id, uint64_t inputLine,
                                   const std::optional<std::string>& session) {
  auto request = std::make_unique<InFlight>();
  request->ID = id;
  if (id) request->IDKey = writeJSON(*id);
  request->SessionID = session;
  std::lock_guard<std::mutex> lock(mu);
  // A client that reuses an id still in flight can cancel only the latest request of that id.
  if (id) inFlightIDs[request->IDKey] = inputLine;
  inFlight[inputLine] = std::move(request);
}

bool CorvaneACPAgent::startRequest(uint64_t inputLine) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = inFlight.find(inputLine);
  if (it == inFlight.end()) return true;
  if (it->second->Cancelled) return false;
  it->second->Started = true;
  return true;
}

void CorvaneACPAgent::endRequest(uint64_t inputLine) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = inFlight.find(inputLine);
  if (it == inFlight.end()) return;
  if (it->second->ID) {
    auto byID = inFlightIDs.find(it->second->IDKey);
    if (byID != inFlightIDs.end() && byID->second == inputLine) inFlightIDs.erase(byID);
  }
  inFlight.erase(it);
}

bool CorvaneACPAgent::cancelRequest(const Json& requestID) {
  jsonrpcResponse early;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto byID = inFlightIDs.find(writeJSON(requestID));
    if (byID == inFlightIDs.end()) return false;
    const uint64_t line = byID->second;
    InFlight& request = *inFlight.at(line);
    if (request.Cancelled) return true;  // a second cancel of the same request
    request.Cancelled = true;
    request.Stop = true;
    if (!request.Started) {
      // Still in line, perhaps behind a turn that lasts: it is answered now, and startRequest
      // keeps it from running when its turn comes.
      early.ID = *request.ID;
      early.Error = rpcError{kRequestCancelled, "Request cancelled", std::nullopt};
    } else if (request.SessionID) {
      // Work of a session stops through the session's flag, which its turn or replay watches;
      // only when the work under way is this request's (it may not have begun it yet).
      auto it = sessions.find(*request.SessionID);
      if (it != sessions.end() && it->second->Running != Work::None &&
          it->second->RunningLine == line) {
        it->second->Stop = true;
      }
    }
  }
  if (early.Error) out.writeLine(encodeResponse(early));
  return true;
}

CorvaneACPAgent::InFlight* CorvaneACPAgent::inFlightLocked(uint64_t inputLine) const {
  auto it = inFlight.find(inputLine);
  return it == inFlight.end() ? nullptr : it->second.get();
}

bool CorvaneACPAgent::requestCancelled(uint64_t inputLine) {
  std::lock_guard<std::mutex> lock(mu);
  const InFlight* request = inFlightLocked(inputLine);
  return request != nullptr && request->Cancelled;
}

const std::atomic<bool>* CorvaneACPAgent::requestStopFlag(uint64_t inputLine) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = inFlight.find(inputLine);
  return it == inFlight.end() ? nullptr : &it->second->Stop;
}

void CorvaneACPAgent::stopAllWork() {
  std::lock_guard<std::mutex> lock(mu);
  allStopped = true;
  for (auto& [sessionID, session] : sessions) {
    if (session->Running != Work::None) session->Stop = true;
  }
}

std::optional<SessionState> CorvaneACPAgent::session(const std::string& sessionID) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = sessions.find(sessionID);
  if (it == sessions.end()) return std::nullopt;
  return it->second->State;
}

size_t CorvaneACPAgent::sessionCount() {
  std::lock_guard<std::mutex> lock(mu);
  return sessions.size();
}

IDSource CorvaneACPAgent::ids() {
  // Through makeUUID as it is when an id is needed: tests swap it after construction.
  return [this] { return makeUUID(); };
}

void CorvaneACPAgent::loadSessionHistory(const std::string& sessionID, const HttpHeaders& trace,
                                         const std::atomic<bool>* stop) {
  // session/close stops a load under way: the fetch, or the replay between two messages.
  Expected<HttpResponse> response = service.history(sessionID, {stop, trace});
  if (!response.ok()) {
    LOG("Failed to load session " + sessionID + ": " + response.error().Text);
    return;
  }
  if (response.value().StatusCode != 200) {
    LOG("Failed to load session history: " + std::to_string(response.value().StatusCode));
    return;
  }
  // A body cut short by a read error is decoded as far as it came; it rarely parses.
  Expected<History> history = decodeHistory(std::move(response.value().Body));
  if (!history.ok()) {
    LOG("Failed to decode session history: " + history.error().Text);
    return;
  }
  UpdateWriter writer(out, sessionID);
  HistoryReplayer(writer, ids(), stop).replay(history.value());
  LOG("Loaded session " + sessionID + " with " + std::to_string(history.value().Messages.size()) +
      " messages");
}

Json CorvaneACPAgent::runInputs(const std::string& userText, const ConfigValues& config) const {
  Json inputs = *cfg.extraInputs;
  applyConfigInputs(inputs, cfg.configOptions, config);
  inputs[cfg.userInputField] = userText;
  return inputs;
}

}  // namespace corvane
