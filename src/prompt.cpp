// prompt.cpp: session/prompt and the two ways a turn runs on the service.
#include "bridge.h"
#include "log.h"
#include "prompt_text.h"
#include "sse_reader.h"
#include "text.h"

namespace corvane {

jsonrpcResponse CorvaneACPAgent::handlePrompt(const jsonrpcRequest& req, uint64_t inputLine) {
  Json params = paramsObject(req);
  RecordReader record(params);
  std::string sessionID = record.text("sessionId");
  const Json* prompt = record.list("prompt");
  std::string userText = extractPromptText(prompt);
  bool stoppedEarly = false;

  {
    std::lock_guard<std::mutex> lock(mu);
    // The check and the start are one step under mu, so a cancel lands either before (and this
    // prompt never runs) or after (and stops the turn), never in between. A prompt that waited
    // behind a turn when its session was closed answers "cancelled" too.
    auto control = turns.find(sessionID);
    if (control != turns.end() && control->second->cancelledUpTo > inputLine) {
      stoppedEarly = true;  // the editor pressed Stop while this prompt still waited in line
    } else if (!sessions.count(sessionID)) {
      return errorResponse(req, kInvalidParams, "Unknown session: " + sessionID);
    } else {
      beginWork(turnControl(sessionID), Work::Prompt);
    }
  }
  if (stoppedEarly) {
    LOG("Prompt on session " + sessionID + " cancelled before it started");
    return resultResponse(req, Json{{"stopReason", "cancelled"}});
  }
  LOG("ACP prompt on session " + sessionID + ": " + truncate(userText, 80) + "...");

  Status turn =
      cfg.streamMode ? streamPrompt(sessionID, userText) : nonStreamPrompt(sessionID, userText);
  bool stopped = endWork(sessionID);
  if (stopped || (!turn.ok() && turn.error().Cancelled)) {
    LOG("Prompt on session " + sessionID + " cancelled");
    failPendingToolCalls(sessionID);
    return resultResponse(req, Json{{"stopReason", "cancelled"}});
  }
  if (!turn.ok()) {
    const Failure& failure = turn.error();
    LOG("Stream failed: " + failure.Text);
    if (failure.HTTP) {
      sendAgentMessage(sessionID, "[error] " + failure.HTTP->text());
    } else {
      sendAgentMessage(sessionID, "[error] Stream failed: " + failure.Text);
    }
  }
  // After the turn's last other update, before its session info and its answer.
  failPendingToolCalls(sessionID);
  if (turn.ok()) {
    std::string stamp = now();
    std::string title;
    bool known = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      // session/close may have removed the session while its turn ended.
      if (auto it = sessions.find(sessionID); it != sessions.end()) {
        known = true;
        SessionState& state = it->second;
        state.UpdatedAt = stamp;
        if (state.AwaitingTitle) title = threadTitle(userText);
        if (!title.empty()) {
          state.Title = title;
          state.AwaitingTitle = false;
        }
      }
    }
    // The editor names the thread and orders its history by this; it is the turn's last update.
    if (known) sendSessionInfo(sessionID, title, stamp);
  }
  return resultResponse(req, Json{{"stopReason", "end_turn"}});
}

void CorvaneACPAgent::failPendingToolCalls(const std::string& sessionID) {
  std::map<std::string, std::string> pending;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = pendingToolCalls.find(sessionID);
    if (it == pendingToolCalls.end()) return;
    pending.swap(it->second);
    pendingToolCalls.erase(it);
  }
  for (const auto& entry : pending)
    sendUpdateToolCall(sessionID, entry.first, "failed", std::nullopt);
}

Status CorvaneACPAgent::nonStreamPrompt(const std::string& sessionID, const std::string& userText) {
  std::optional<SessionState> state = beginTurn(sessionID);
  if (!state) return fail("unknown session " + sessionID);
  const std::atomic<bool>* stop = stopFlag(sessionID);
  Status thread = service.ensureThread(state->ThreadID, stop);
  if (!thread.ok()) return thread.error();

  Json body{{"inputs", runInputs(userText)}};
  HttpRequest request = turnRequest(state->ThreadID, "/run", body, "application/json", stop);
  Expected<HttpResponse> answer = service.transport().send(request);
  if (!answer.ok()) return answer.error();
  if (*stop) return cancelledFailure();
  HttpResponse& response = answer.value();
  // The part that arrived is still used; the log keeps why the rest is missing (a time-out, say).
  if (!response.ReadError.empty()) LOG("Reading the run answer failed: " + response.ReadError);
  if (response.StatusCode != 200) {
    return httpFailure(HTTPError{response.StatusCode, response.Body});
  }

  Expected<Json> parsed = parseJSON(response.Body);
  // A large answer is held no longer than needed: the raw body goes once decoded, the decoded
  // form once its texts are out, so neither is there while the content is sent.
  std::string().swap(response.Body);
  if (!parsed.ok()) return wrap(parsed.error(), "failed to parse run response");
  const Json& run = parsed.value();
  if (!run.is_object() && !run.is_null()) {
    return fail(std::string("failed to parse run response: json: cannot unmarshal ") +
                run.type_name() + " into the run answer");
  }
  RecordReader record(run);
  record.text("status");
  record.text("thread_id");
  std::string content;
  if (const Json* result = record.object("result")) {
    RecordReader resultRecord(*result);
    resultRecord.text("type");
    resultRecord.text("content_type");
    content = resultRecord.text("content");
    if (resultRecord.failed()) {
      return fail("failed to parse run response: " + resultRecord.firstError());
    }
  }
  std::string error = record.text("error");
  if (record.failed()) return fail("failed to parse run response: " + record.firstError());
  parsed.value() = Json();

  if (!error.empty()) {
    sendAgentMessage(sessionID, "[error] " + error);
  } else if (!content.empty()) {
    sendAgentMessage(sessionID, content);
  }
  return std::monostate{};
}

Status CorvaneACPAgent::streamPrompt(const std::string& sessionID, const std::string& userText) {
  std::optional<SessionState> state = beginTurn(sessionID);
  if (!state) return fail("unknown session " + sessionID);
  const std::atomic<bool>* stop = stopFlag(sessionID);
  Status thread = service.ensureThread(state->ThreadID, stop);
  if (!thread.ok()) return thread.error();

  Json body{{"files", Json::array()}, {"inputs", runInputs(userText)}};
  HttpRequest request = turnRequest(state->ThreadID, "/stream", body, "text/event-stream", stop);
  request.Silence = cfg.streamSilence;

  // Blocks are translated as their blank line arrives, while the transfer goes on, so each
  // notification leaves while the service is still streaming. The lines of one batch of bytes
  // leave in one write. Once a cancel has been acted on, nothing more of this turn is written.
  SseReader reader([&](const std::string& block) {
    if (!*stop) processSSEEvent(sessionID, block);
  });
  Expected<HttpResponse> answer =
      service.transport().stream(request, [&](std::string_view bytes) -> Status {
        if (*stop) return cancelledFailure();
        HeldLines oneWrite(out);
        return reader.feed(bytes);
      });
  reader.finish();
  if (!answer.ok()) return answer.error();
  if (answer.value().StatusCode != 200) {
    return httpFailure(HTTPError{answer.value().StatusCode, answer.value().Body});
  }
  return std::monostate{};
}

}  // namespace corvane
