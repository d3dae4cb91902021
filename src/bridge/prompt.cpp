// prompt.cpp: session/prompt, read top-down: accept the prompt (or answer at once), run its turn
// (turn.h), end it.
#include "base/text.h"
#include "bridge/bridge.h"
#include "bridge/prompt_text.h"
#include "bridge/turn.h"
#include "platform/log.h"
#include "service/trace_context.h"

namespace corvane {

namespace {
// What a turn whose run could not be followed tells the user after its error.
constexpr const char* kReopenThreadText =
    "The service may still have the whole answer: reopen the thread to see it.";
}  // namespace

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
      return errorResponse(req, kRequestCancelled, "Request cancelled");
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
  Turn turn(service, out, sessionID, ids(), &session->Stop, traceHeaders(params),
            cfg.streamSilence);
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
    if (requestCancelled(inputLine))
      return errorResponse(req, kRequestCancelled, "Request cancelled");
    return resultResponse(req, Json{{"stopReason", "cancelled"}});
  }
  UpdateWriter& updates = turn.writer();
  if (!ran.ok()) {
    const Failure& failure = ran.error();
    LOG("Stream failed: " + failure.Text);
    if (failure.HTTP) {
      updates.sendAgentMessage("[error] " + failure.HTTP->text());
    } else if (failure.is(Failure::Kind::FollowFailed)) {
      updates.sendAgentMessage("[error] Stream failed: " + failure.Text + "\n" + kReopenThreadText);
    } else {
      updates.sendAgentMessage("[error] Stream failed: " + failure.Text);
    }
  }
  // After the turn's last other update, before its session info and its answer.
  turn.failPendingToolCalls();
  if (ran.ok()) finishTurn(updates, sessionID, userText);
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

}  // namespace corvane
