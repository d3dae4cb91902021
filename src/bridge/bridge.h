// bridge.h: CorvaneACPAgent, the ACP side of server mode: it answers each request, keeps one
// record per open session and the requests waiting in line, and hands each prompt to a Turn
// (turn.h) and each load to a HistoryReplayer (history_replay.h). Handlers of different sessions
// run on several threads at once (scheduler.h describes who runs what).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "acp/agent.h"
#include "acp/jsonrpc.h"
#include "acp/line_sink.h"
#include "base/expected.h"
#include "base/gojson.h"
#include "bridge/config_options.h"
#include "bridge/session.h"
#include "bridge/update_writer.h"
#include "platform/ids.h"
#include "service/http_transport.h"
#include "service/service_client.h"

namespace corvane {

constexpr int protocolVersion = 1;

// The longest that one exchange with the service may take in server mode, a blocking run
// included: connecting, sending, waiting and reading the whole answer.
constexpr std::chrono::seconds kServiceTimeout{300};
// The longest that a streamed turn waits while the service sends nothing at all. Its length is
// not limited: agent runs of ten minutes and more are ordinary, and they stream all along.
constexpr std::chrono::seconds kDefaultStreamSilence{300};

struct BridgeConfig {
  std::string serviceURL;
  std::string agentName;
  std::string tsTenant;
  std::string eiToken;
  std::string agentVersion = "0.1.0";
  std::string agentDesc;
  std::string userInputField = "user_input";
  std::optional<Json> extraInputs;  // an object, or none
  bool streamMode = true;
  // How long a streamed turn waits for the service while it sends nothing at all. A run that
  // keeps sending may last as long as the agent works.
  std::chrono::milliseconds streamSilence = kDefaultStreamSilence;
  // The settings the editor shows as pickers for each session (ACP_CONFIG_OPTIONS).
  std::vector<ConfigOption> configOptions;
};

class CorvaneACPAgent final : public Agent {
 public:
  // Strips every trailing slash from serviceURL and makes a missing extraInputs an empty
  // object. http and out must outlive the bridge.
  CorvaneACPAgent(BridgeConfig config, HttpTransport& http, LineSink& out);

  // Swappable sources of ids and time, for tests.
  std::function<Expected<std::string>()> makeUUID;
  std::function<std::string()> now;
  // The bridge's own working directory, read once at the start: the cwd that session/list shows
  // for a session that has none of its own. Tests may set another before the first request.
  std::string workingDirectory;
  // Called as each initialize is answered, on the thread that answers it: the editor is set up
  // and its first prompt may follow soon.
  std::function<void()> whenInitialized;

  // Dispatch by method (agent.h); inputLine 0 when there is no order against cancels and
  // closes (see cancelSession).
  std::optional<jsonrpcResponse> handleRequest(const jsonrpcRequest& req,
                                               uint64_t inputLine = 0) override;
  jsonrpcResponse handleInitialize(const jsonrpcRequest& req);
  jsonrpcResponse handleNewSession(const jsonrpcRequest& req);
  jsonrpcResponse handleListSessions(const jsonrpcRequest& req, uint64_t inputLine = 0);
  jsonrpcResponse handleLoadSession(const jsonrpcRequest& req, uint64_t inputLine = 0);
  // session/prompt, top-down: accept (or answer at once), run the turn, end it.
  jsonrpcResponse handlePrompt(const jsonrpcRequest& req, uint64_t inputLine = 0);
  // session/resume: registers the thread as session/load does, without fetching or replaying.
  jsonrpcResponse handleResumeSession(const jsonrpcRequest& req, uint64_t inputLine = 0);
  // session/close: stops the session's running turn and its prompts read before inputLine (all
  // answer "cancelled"), then forgets the session. A session closed before, or never held, gets
  // the same empty result.
  jsonrpcResponse handleCloseSession(const jsonrpcRequest& req, uint64_t inputLine = 0);
  // session/set_config_option: one value of the session's config options, for the turns that
  // start from now on. A session the bridge does not hold gets -32002 with data.sessionId; an
  // unknown option or value -32602.
  jsonrpcResponse handleSetConfigOption(const jsonrpcRequest& req);

  // session/cancel, from any thread: the running turn of sessionID stops, and its prompts read
  // before inputLine (the cancel's own input line) that have not started yet answer "cancelled"
  // without running. Other sessions are untouched. Returns whether a running turn was stopped.
  // A session the bridge does not hold keeps no trace of it.
  bool cancelSession(const std::string& sessionID, uint64_t inputLine);
  // The part of session/close that cannot wait for the session's earlier work, from any thread:
  // what cancelSession does, and a load under way or read before inputLine stops (it answers
  // without a replay). handleCloseSession then forgets the session when its turn comes.
  void stopForClose(const std::string& sessionID, uint64_t inputLine) override;
  // The requests waiting in a line: the server registers each one (its id when $/cancel_request
  // may name it, its input line, the session whose line it joins, if any) before queueing it,
  // asks startRequest when its turn comes, and forgets it once answered. Cancels and closes
  // reach the requests of their session that wait in line through this table.
  void beginRequest(const std::optional<Json>& id, uint64_t inputLine,
                    const std::optional<std::string>& session) override;
  // False when the request was cancelled while it waited: it has been answered already, and
  // must not run. True otherwise (also for a request never registered).
  bool startRequest(uint64_t inputLine) override;
  void endRequest(uint64_t inputLine) override;
  // $/cancel_request, from any thread: the request with that id answers -32800. One still in
  // line is answered at once and never runs; one under way stops its work (a turn, a history
  // fetch and replay, a listing) and answers so itself. Other requests and sessions are
  // untouched. False for an id that names no request under way.
  bool cancelRequest(const Json& requestID);
  // From any thread, once nothing the bridge writes can reach the client: the work under way
  // stops as a cancel stops it, and work that begins from now on begins stopped, so that every
  // request already read ends soon.
  void stopAllWork() override;

  // session/load's work: fetches the thread's stored history and replays it as updates of
  // sessionID. The fetch carries trace; stop, when given, ends the fetch or the replay.
  void loadSessionHistory(const std::string& sessionID, const HttpHeaders& trace = {},
                          const std::atomic<bool>* stop = nullptr);

  // Read-only views for tests and the server loop.
  const BridgeConfig& config() const { return cfg; }
  std::optional<SessionState> session(const std::string& sessionID);
  size_t sessionCount();

 private:
  // The inputs of a run: extraInputs, then the config options' values under their inputs, then
  // the user text under userInputField.
  Json runInputs(const std::string& userText, const ConfigValues& config) const;
  // Adds configOptions, with sessionID's values, to the result of a request that opens a
  // session; nothing when no option is declared, or none is one the client shows.
  void addConfigOptions(Json& result, const std::string& sessionID);
  // Registers a session for threadID unless one exists (session/list with no cwd,
  // session/load, session/resume); an existing one keeps its title, and its cwd unless it had
  // none.
  void registerThread(const std::string& threadID, const std::string& cwd,
                      const std::string& title);
  // The cwd of each thread that a session of this process holds one for, by thread id.
  std::map<std::string, std::string> heldCwds();
  // The cwd that session/list shows for a session: the one it holds, else the one the request
  // names, else the bridge's own. Never empty: clients take it for an absolute path.
  std::string listedCwd(const std::string& held, const std::string& asked) const;
  // The end of a successful turn: the session's time and, for a new thread, its title from the
  // user's first words; then the session_info update that the editor orders its threads by.
  void finishTurn(UpdateWriter& out, const std::string& sessionID, const std::string& userText);
  IDSource ids();

  // Marks work as under way on session, with its stop flag down (up after stopAllWork); mu must
  // be held. The caller has just checked, in the same hold of mu, that nothing stopped it while
  // it waited in line.
  void beginWork(Session& session, Work work, uint64_t inputLine);
  // Marks session's work as over; true when a cancel or close stopped it meanwhile.
  bool endWork(Session& session);

  BridgeConfig cfg;
  ServiceClient service;
  LineSink& out;
  // The client said (initialize) that it shows boolean config options.
  std::atomic<bool> clientShowsBooleans{false};
  // The client said (initialize) that it shows notices: live messages kept out of the
  // conversation.
  std::atomic<bool> clientShowsNotices{false};

  // mu guards the tables only: never hold it across a service request or a stdout write.
  std::mutex mu;
  // One record per session the bridge holds; work under way holds its session's record too, so
  // that a record closed meanwhile lives until that work ends.
  std::map<std::string, std::shared_ptr<Session>> sessions;
  bool allStopped = false;  // guarded by mu: stopAllWork

  // A request read and not yet answered (beginRequest). Kept by input line, which is unique,
  // and found by its id as written.
  struct InFlight {
    std::optional<Json> ID;  // none: $/cancel_request cannot name it
    std::string IDKey;
    std::optional<std::string> SessionID;
    bool Started = false;    // guarded by mu: startRequest let it run
    bool Cancelled = false;  // guarded by mu: $/cancel_request named it
    // guarded by mu: a session/cancel (or a close) of its session came after it, before it began
    bool SessionCancelled = false;
    bool SessionClosed = false;  // guarded by mu: a session/close of its session came after it
    // Set with Cancelled; the exchanges of work that has no session's stop flag (a listing)
    // watch it. Lives until endRequest, after the answer.
    std::atomic<bool> Stop{false};
  };
  std::map<uint64_t, std::unique_ptr<InFlight>> inFlight;  // guarded by mu
  std::map<std::string, uint64_t> inFlightIDs;             // guarded by mu
  // The request of inputLine; nullptr when it is not registered. mu must be held.
  InFlight* inFlightLocked(uint64_t inputLine) const;
  // Marks the requests of sessionID read before inputLine; mu must be held.
  void markWaitingLocked(const std::string& sessionID, uint64_t inputLine, bool closed);
  // Whether $/cancel_request named the request of inputLine.
  bool requestCancelled(uint64_t inputLine);
  // The stop flag of the request of inputLine; nullptr when it is not registered.
  const std::atomic<bool>* requestStopFlag(uint64_t inputLine);
};

}  // namespace corvane
