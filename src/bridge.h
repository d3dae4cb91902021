// bridge.h: CorvaneACPAgent, the one central object of server mode: configuration, the service
// client, the session table, the per-turn tables and the lock that guards them. Every ACP
// handler and every session/update builder is one of its operations. Handlers of different
// sessions run on several threads at once (scheduler.h describes who runs what).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config_options.h"
#include "expected.h"
#include "gojson.h"
#include "http_transport.h"
#include "jsonrpc.h"
#include "line_sink.h"
#include "service_client.h"
#include "updates.h"

namespace corvane {

constexpr int protocolVersion = 1;

// The longest that one exchange with the service may take in server mode, a blocking run
// included: connecting, sending, waiting and reading the whole answer.
constexpr std::chrono::seconds kServiceTimeout{300};
// The longest that a streamed turn waits while the service sends nothing at all. Its length is
// not limited: agent runs of ten minutes and more are ordinary, and they stream all along.
constexpr std::chrono::seconds kDefaultStreamSilence{300};

struct SessionState {
  std::string SessionID;
  std::string ThreadID;
  std::string AgentName;
  std::string Cwd;
  std::string Title;
  std::string UpdatedAt;  // RFC 3339 time of the last successful turn; "" until then
  // Made by session/new and not yet named after its first words: the first successful turn
  // whose user text has a line of words gives the session its title. Threads from the service
  // keep theirs.
  bool AwaitingTitle = false;
  // The session's values of the config options, each sent as its run input at every turn.
  ConfigValues Config;
};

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

class CorvaneACPAgent {
 public:
  // Strips every trailing slash from serviceURL and makes a missing extraInputs an empty
  // object. http and out must outlive the bridge.
  CorvaneACPAgent(BridgeConfig config, HttpTransport& http, LineSink& out);

  // Swappable sources of ids and time, for tests.
  std::function<Expected<std::string>()> makeUUID;
  std::function<std::string()> now;

  // Dispatch by method; nullopt when nothing is to be written. inputLine is the number of the
  // input line that carried req (see requestCancel); 0 when there is no such order.
  // Safe to call from several threads at once, for different sessions or none; the requests of
  // one session must come one after another (the server's Scheduler sees to that).
  std::optional<jsonrpcResponse> handleRequest(const jsonrpcRequest& req, uint64_t inputLine = 0);
  jsonrpcResponse handleInitialize(const jsonrpcRequest& req);
  jsonrpcResponse handleNewSession(const jsonrpcRequest& req);
  jsonrpcResponse handleListSessions(const jsonrpcRequest& req, uint64_t inputLine = 0);
  jsonrpcResponse handleLoadSession(const jsonrpcRequest& req, uint64_t inputLine = 0);
  jsonrpcResponse handlePrompt(const jsonrpcRequest& req, uint64_t inputLine = 0);
  // session/resume: registers the thread as session/load does, without fetching or replaying.
  jsonrpcResponse handleResumeSession(const jsonrpcRequest& req, uint64_t inputLine = 0);
  // session/close: stops the session's running turn and its prompts read before inputLine (all
  // answer "cancelled"), then forgets the session.
  jsonrpcResponse handleCloseSession(const jsonrpcRequest& req, uint64_t inputLine = 0);
  // session/set_config_option: one value of the session's config options, for the turns that
  // start from now on.
  jsonrpcResponse handleSetConfigOption(const jsonrpcRequest& req);

  // session/cancel, from any thread: the running turn of sessionID stops, and its prompts read
  // before inputLine (the cancel's own input line) that have not started yet answer "cancelled"
  // without running. Other sessions are untouched. Returns whether a running turn was stopped.
  bool requestCancel(const std::string& sessionID, uint64_t inputLine);
  // The part of session/close that cannot wait for the session's earlier work, from any thread:
  // what requestCancel does, and a load under way or read before inputLine stops (it answers
  // without a replay). handleCloseSession then forgets the session.
  void requestClose(const std::string& sessionID, uint64_t inputLine);
  // The requests that $/cancel_request may name: the server registers each request that waits
  // in a line (id, input line, the session whose line it joins, if any) before queueing it,
  // asks startRequest when its turn comes, and forgets it once answered. A request not
  // registered cannot be cancelled.
  void beginRequest(const Json& id, uint64_t inputLine, const std::optional<std::string>& session);
  // False when the request was cancelled while it waited: it has been answered already, and
  // must not run. True otherwise (also for a request never registered).
  bool startRequest(uint64_t inputLine);
  void endRequest(uint64_t inputLine);
  // $/cancel_request, from any thread: the request with that id answers -32800. One still in
  // line is answered at once and never runs; one under way stops its work (a turn, a history
  // fetch and replay, a listing) and answers so itself. Other requests and sessions are
  // untouched. False for an id that names no request under way.
  bool cancelRequest(const Json& requestID);
  // From any thread, once nothing the bridge writes can reach the client: the work under way
  // stops as a cancel stops it, and work that begins from now on begins stopped, so that every
  // request already read ends soon.
  void stopAllWork();

  // Writes one notification line.
  void sendNotification(const std::string& sessionID, const std::string& method,
                        const Json& params);

  // The session/update builders.
  void sendUserMessage(const std::string& sessionID, const std::string& text);
  void sendAgentMessage(const std::string& sessionID, const std::string& text);
  void sendStartToolCall(const std::string& sessionID, const std::string& tcID,
                         const std::string& title, const RawValue& rawInput,
                         const RawValue& rawOutput, const std::string& status);
  void sendStartToolCallWithContent(const std::string& sessionID, const std::string& tcID,
                                    const std::string& title, const std::string& contentText);
  void sendUpdateToolCall(const std::string& sessionID, const std::string& tcID,
                          const std::string& status, const RawValue& rawOutput);
  // A tool call that is "completed" with an output text, sent as its raw output and as the
  // content the editor draws in its card: a new one, or an update of one started before.
  void sendFinishedToolCall(const std::string& sessionID, const std::string& tcID,
                            const std::string& title, const std::string& output);
  void sendToolCallResult(const std::string& sessionID, const std::string& tcID,
                          const std::string& output);
  void sendSessionInfo(const std::string& sessionID, const std::string& title,
                       const std::string& updatedAt);

  // Prompt turns (prompt.cpp). Every service request of a turn carries trace, the trace
  // context of the prompt request (trace_context.h).
  Status streamPrompt(const std::string& sessionID, const std::string& userText,
                      const HttpHeaders& trace = {});
  // After a streamed turn's connection was lost (lost, with ConnectionLost set): tells the user,
  // waits until the service no longer runs the thread, then shows what the turn's run produced
  // that the turn has not shown. Fails with lost's text when the answers do not allow that, and
  // with a cancelled failure when the turn is stopped meanwhile.
  Status followRun(const std::string& sessionID, const std::string& userText, const Failure& lost,
                   const HttpHeaders& trace = {});
  Status nonStreamPrompt(const std::string& sessionID, const std::string& userText,
                         const HttpHeaders& trace = {});
  // One event block of the stream -> zero or more updates (event_translate.cpp).
  void processSSEEvent(const std::string& sessionID, const std::string& raw);

  // Session history (history_replay.cpp).
  // The history request carries trace, the trace context of the load request.
  void loadSessionHistory(const std::string& sessionID, const HttpHeaders& trace = {});
  void replayNodeExecutions(const std::string& sessionID, const Json& nodeExecutions);
  void replayMessages(const std::string& sessionID, const Json& messages);
  // What followRun recovered, for its log line.
  struct Recovered {
    size_t TextBytes = 0, ToolCalls = 0, Results = 0, Cards = 0;
  };
  // From the body of a history answer: finds the run of userText (the thread's last) and shows
  // what the turn has not shown of it. Fails, showing nothing, when the run cannot be told apart.
  Expected<Recovered> showRestOfRun(const std::string& sessionID, const std::string& userText,
                                    std::string historyBody);

  // Read-only views for tests and the server loop.
  const BridgeConfig& config() const { return cfg; }
  std::optional<SessionState> session(const std::string& sessionID);
  size_t sessionCount();

 private:
  friend class BridgeTestPeer;

  // The inputs of a run: extraInputs, then the config options' values under their inputs, then
  // the user text under userInputField.
  Json runInputs(const std::string& userText, const ConfigValues& config) const;
  // Adds configOptions, with sessionID's values, to the result of a request that opens a
  // session; nothing when no option is declared, or none is one the client shows.
  void addConfigOptions(Json& result, const std::string& sessionID);
  // A fresh tool call id, or nullopt (logged) when the random source failed.
  std::optional<std::string> newToolCallID();
  // Clears the per-turn tables of sessionID and returns its record (nullopt when unknown).
  std::optional<SessionState> beginTurn(const std::string& sessionID);
  // At the end of a turn, however it ended: marks "failed" each tool call that the turn started
  // and no tools_message answered, and empties the session's pending table, so that no card is
  // left spinning in the editor.
  void failPendingToolCalls(const std::string& sessionID);
  // The service request of a run or stream: the bridge's headers and cookies, plus Accept and
  // the turn's cancel flag.
  HttpRequest turnRequest(const std::string& threadID, std::string_view suffix, const Json& body,
                          std::string_view accept, const std::atomic<bool>* stop,
                          const HttpHeaders& trace) const;
  // Registers a session for threadID unless one exists (session/list, session/load).
  void registerThread(const std::string& threadID, const std::string& cwd,
                      const std::string& title);

  BridgeConfig cfg;
  ServiceClient service;
  LineSink& out;

  // mu guards the tables only: never hold it across a service request or a stdout write.
  std::mutex mu;
  std::map<std::string, SessionState> sessions;
  std::map<std::string, std::map<std::string, std::string>> pendingToolCalls;
  std::map<std::string, std::map<std::string, bool>> streamedNodes;

  // What a streamed turn has shown of its run, so that a turn whose connection drops can show
  // the rest from the thread's history without showing anything twice. Reset at each turn.
  struct ShownText {
    std::string Node;
    std::string Text;  // tokens as they came (blank ones too), or a whole message's text
    bool Open = true;  // still growing by tokens: the node has not sent its whole message yet
  };
  struct TurnShown {
    std::vector<ShownText> Texts;     // agent texts in the order they began
    std::set<std::string> ToolCalls;  // the service's ids of the tool calls shown
    std::set<std::string> Outputs;    // texts shown as a finished card or a labelled line
    bool ErrorShown = false;          // an error event reached the user
    std::chrono::steady_clock::time_point LastHeard;  // the last bytes of the stream
  };
  std::map<std::string, TurnShown> shownTurns;  // guarded by mu
  // A token of node grows the node's open text; mu held.
  static void noteToken(TurnShown& turn, const std::string& node, const std::string& token);
  // node's whole message came: its open text, if any, is complete; mu held.
  static void noteMessageEnd(TurnShown& turn, const std::string& node);

  // Per session, what session/cancel and session/close need to reach its work. An entry is made
  // at the first prompt, load, cancel or close of a session and kept (closed sessions too), so
  // the work under way may hold on to its stop flag.
  enum class Work { None, Prompt, Load };
  struct TurnControl {
    Work running = Work::None;   // guarded by mu: what of the session is under way
    uint64_t cancelledUpTo = 0;  // guarded by mu: input line of the latest cancel or close
    uint64_t closedUpTo = 0;     // guarded by mu: input line of the latest close
    uint64_t runningLine = 0;    // guarded by mu: input line of the work under way
    // Set under mu by requestCancel or requestClose while work runs; read without it by the
    // transfer, the translation and the replay, which stop at the next look.
    std::atomic<bool> stop{false};
  };
  // The session's entry, made when missing; mu must be held.
  TurnControl& turnControl(const std::string& sessionID);
  // Marks work as under way on control, with its stop flag down (up after stopAllWork); mu must
  // be held. The caller has just checked, in the same hold of mu, that nothing stopped it while
  // it waited in line.
  void beginWork(TurnControl& control, Work work, uint64_t inputLine);
  // Marks sessionID's work as over; true when a cancel or close stopped it meanwhile.
  bool endWork(const std::string& sessionID);
  // The stop flag of sessionID's turn (made when missing).
  const std::atomic<bool>* stopFlag(const std::string& sessionID);
  // The client said (initialize) that it shows boolean config options.
  std::atomic<bool> clientShowsBooleans{false};
  std::map<std::string, std::unique_ptr<TurnControl>> turns;  // guarded by mu
  bool allStopped = false;                                    // guarded by mu: stopAllWork

  // A request read and not yet answered (beginRequest). Kept by input line, which is unique,
  // and found by its id as written.
  struct InFlight {
    Json ID;
    std::string IDKey;
    std::optional<std::string> SessionID;
    bool Started = false;    // guarded by mu: startRequest let it run
    bool Cancelled = false;  // guarded by mu
    // Set with Cancelled; the exchanges of work that has no session's stop flag (a listing)
    // watch it. Lives until endRequest, after the answer.
    std::atomic<bool> Stop{false};
  };
  std::map<uint64_t, std::unique_ptr<InFlight>> inFlight;  // guarded by mu
  std::map<std::string, uint64_t> inFlightIDs;             // guarded by mu
  // Whether $/cancel_request named the request of inputLine; mu must be held.
  bool cancelledLocked(uint64_t inputLine) const;
  bool requestCancelled(uint64_t inputLine);
  // The stop flag of the request of inputLine; nullptr when it is not registered.
  const std::atomic<bool>* requestStopFlag(uint64_t inputLine);
};

}  // namespace corvane
