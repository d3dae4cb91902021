// prompt.cpp: session/prompt and the two ways a turn runs on the service.
#include <algorithm>
#include <thread>

#include "bridge.h"
#include "log.h"
#include "prompt_text.h"
#include "sse_reader.h"
#include "text.h"
#include "trace_context.h"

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
  // Every service request of the turn carries the editor's trace context, if it sent one.
  const HttpHeaders trace = traceHeaders(params);
  bool stoppedEarly = false;

  {
    std::lock_guard<std::mutex> lock(mu);
    // The check and the start are one step under mu, so a cancel lands either before (and this
    // prompt never runs) or after (and stops the turn), never in between. A prompt that waited
    // behind a turn when its session was closed answers "cancelled" too.
    auto control = turns.find(sessionID);
    if (cancelledLocked(inputLine)) {
      LOG("Prompt on session " + sessionID + " given up before it started");
      return errorResponse(req, kRequestCancelled, "Request cancelled");
    } else if (control != turns.end() && control->second->cancelledUpTo > inputLine) {
      stoppedEarly = true;  // the editor pressed Stop while this prompt still waited in line
    } else if (!sessions.count(sessionID)) {
      return errorResponse(req, kInvalidParams, "Unknown session: " + sessionID);
    } else {
      beginWork(turnControl(sessionID), Work::Prompt, inputLine);
    }
  }
  if (stoppedEarly) {
    LOG("Prompt on session " + sessionID + " cancelled before it started");
    return resultResponse(req, Json{{"stopReason", "cancelled"}});
  }
  LOG("ACP prompt on session " + sessionID + ": " + truncate(userText, 80) + "...");

  Status turn = cfg.streamMode ? streamPrompt(sessionID, userText, trace)
                               : nonStreamPrompt(sessionID, userText, trace);
  // The service had accepted the run, which goes on there without us: follow it to its end.
  // Before endWork, so that a cancel or a close still reaches the turn.
  if (!turn.ok() && turn.error().ConnectionLost && !*stopFlag(sessionID)) {
    turn = followRun(sessionID, userText, turn.error(), trace);
  }
  bool stopped = endWork(sessionID);
  if (stopped || (!turn.ok() && turn.error().Cancelled)) {
    LOG("Prompt on session " + sessionID + " cancelled");
    failPendingToolCalls(sessionID);
    // Given up by its id ($/cancel_request), the request itself is what was cancelled; by
    // session/cancel or a close, the turn ended with the stop reason that says so.
    if (requestCancelled(inputLine))
      return errorResponse(req, kRequestCancelled, "Request cancelled");
    return resultResponse(req, Json{{"stopReason", "cancelled"}});
  }
  if (!turn.ok()) {
    const Failure& failure = turn.error();
    LOG("Stream failed: " + failure.Text);
    if (failure.HTTP) {
      sendAgentMessage(sessionID, "[error] " + failure.HTTP->text());
    } else if (failure.FollowFailed) {
      sendAgentMessage(sessionID,
                       "[error] Stream failed: " + failure.Text + "\n" + kReopenThreadText);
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

Status CorvaneACPAgent::nonStreamPrompt(const std::string& sessionID, const std::string& userText,
                                        const HttpHeaders& trace) {
  std::optional<SessionState> state = beginTurn(sessionID);
  if (!state) return fail("unknown session " + sessionID);
  const std::atomic<bool>* stop = stopFlag(sessionID);
  Status thread = service.ensureThread(state->ThreadID, stop, trace);
  if (!thread.ok()) return thread.error();

  Json body{{"inputs", runInputs(userText, state->Config)}};
  HttpRequest request = turnRequest(state->ThreadID, "/run", body, "application/json", stop, trace);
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

Status CorvaneACPAgent::streamPrompt(const std::string& sessionID, const std::string& userText,
                                     const HttpHeaders& trace) {
  std::optional<SessionState> state = beginTurn(sessionID);
  if (!state) return fail("unknown session " + sessionID);
  const std::atomic<bool>* stop = stopFlag(sessionID);
  Status thread = service.ensureThread(state->ThreadID, stop, trace);
  if (!thread.ok()) return thread.error();

  Json body{{"files", Json::array()}, {"inputs", runInputs(userText, state->Config)}};
  HttpRequest request =
      turnRequest(state->ThreadID, "/stream", body, "text/event-stream", stop, trace);
  request.Silence = cfg.streamSilence;

  // Blocks are translated as their blank line arrives, while the transfer goes on, so each
  // notification leaves while the service is still streaming. The lines of one batch of bytes
  // leave in one write. Once a cancel has been acted on, nothing more of this turn is written.
  SseReader reader([&](const std::string& block) {
    if (!*stop) processSSEEvent(sessionID, block);
  });
  auto heard = [&] {
    std::lock_guard<std::mutex> lock(mu);
    shownTurns[sessionID].LastHeard = std::chrono::steady_clock::now();
  };
  heard();
  Expected<HttpResponse> answer =
      service.transport().stream(request, [&](std::string_view bytes) -> Status {
        if (*stop) return cancelledFailure();
        heard();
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

namespace {

constexpr std::chrono::milliseconds kFirstStatusPause{250};
constexpr std::chrono::milliseconds kLongestStatusPause{4000};
constexpr std::chrono::milliseconds kStopLookEvery{50};

// The states in which a service reports a thread whose run is not over.
bool stillRunning(const std::string& status) {
  return status == "busy" || status == "running" || status == "pending";
}

// Waits for pause, looking at stop meanwhile; false when stop was set.
bool pauseUnlessStopped(std::chrono::milliseconds pause, const std::atomic<bool>* stop) {
  auto until = std::chrono::steady_clock::now() + pause;
  while (!*stop) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, kStopLookEvery));
  }
  return false;
}

}  // namespace

Status CorvaneACPAgent::followRun(const std::string& sessionID, const std::string& userText,
                                  const Failure& lost, const HttpHeaders& trace) {
  using Clock = std::chrono::steady_clock;
  const std::atomic<bool>* stop = stopFlag(sessionID);
  std::optional<SessionState> state = session(sessionID);
  if (!state) return lost;
  Clock::time_point lastAnswer;
  {
    std::lock_guard<std::mutex> lock(mu);
    lastAnswer = shownTurns[sessionID].LastHeard;
  }
  LOG("Stream of session " + sessionID + " lost (" + lost.Text + "); following its run");
  sendAgentMessage(sessionID,
                   "\n\n(The connection to the service dropped; following the run there.)\n\n");

  // Each exchange may be silent for no longer than what is left of the turn's limit; a stream's
  // silence limit is the transport's one per-exchange limit that can be given, so the short
  // answers are read through stream() too.
  auto fetch = [&](const HttpRequest& base, std::chrono::milliseconds silence,
                   std::string& body) -> Expected<HttpResponse> {
    HttpRequest request = base;
    request.Cancel = stop;
    request.Silence = std::max(silence, std::chrono::milliseconds(1));
    body.clear();
    return service.transport().stream(request, [&](std::string_view bytes) -> Status {
      if (body.size() + bytes.size() > kMaxBodyBytes) return fail(tooLargeText(kMaxBodyBytes));
      body.append(bytes);
      return std::monostate{};
    });
  };
  auto giveUp = [&](const std::string& why) -> Failure {
    LOG("Following the run of session " + sessionID + " failed: " + why);
    Failure f = lost;
    f.ConnectionLost = false;
    f.FollowFailed = true;
    return f;
  };

  const Query noParams;
  HttpRequest statusRequest =
      service.newRequest("GET", threadPath(state->ThreadID, "/status"), &noParams, {}, trace);
  std::chrono::milliseconds pause = kFirstStatusPause;
  for (bool first = true;; first = false) {
    const Clock::time_point deadline = lastAnswer + cfg.streamSilence;
    if (!first) {
      if (Clock::now() + pause >= deadline) {
        return giveUp(silenceLimitText(cfg.streamSilence));
      }
      if (!pauseUnlessStopped(pause, stop)) return cancelledFailure();
      pause = std::min(pause * 2, kLongestStatusPause);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return giveUp(silenceLimitText(cfg.streamSilence));
    std::string body;
    Expected<HttpResponse> answer = fetch(statusRequest, left, body);
    if (*stop) return cancelledFailure();
    if (!answer.ok()) {
      if (answer.error().Cancelled) return cancelledFailure();
      LOG("Status of thread " + state->ThreadID + ": " + answer.error().Text);
      continue;  // the connection may come back: asked again after the pause
    }
    if (answer.value().StatusCode != 200) {
      LOG("Status of thread " + state->ThreadID + ": " + answer.value().StatusText);
      continue;
    }
    lastAnswer = Clock::now();
    Expected<Json> parsed = parseJSON(body);
    const Json* status = parsed.ok() ? member(parsed.value(), "status") : nullptr;
    if (status == nullptr || !status->is_string()) {
      return giveUp("the status answer does not say whether the run is over: " +
                    truncate(body, 200));
    }
    if (!stillRunning(status->get<std::string>())) break;
  }

  const Query historyQuery = {{"include_node_history", {"true"}},
                              {"user_input_field", {cfg.userInputField}}};
  std::string body;
  Expected<HttpResponse> answer = fetch(
      service.newRequest("GET", threadPath(state->ThreadID, "/history"), &historyQuery, {}, trace),
      cfg.streamSilence, body);
  if (*stop || (!answer.ok() && answer.error().Cancelled)) return cancelledFailure();
  if (!answer.ok()) return giveUp("fetching the history: " + answer.error().Text);
  if (answer.value().StatusCode != 200) {
    return giveUp("fetching the history: " + answer.value().StatusText);
  }
  Expected<Recovered> shown = showRestOfRun(sessionID, userText, std::move(body));
  if (!shown.ok()) return giveUp(shown.error().Text);
  const Recovered& r = shown.value();
  LOG("Followed the run of session " + sessionID + " to its end: recovered " +
      std::to_string(r.TextBytes) + " bytes of text, " + std::to_string(r.ToolCalls) +
      " tool calls, " + std::to_string(r.Results) + " tool results, " + std::to_string(r.Cards) +
      " finished cards");
  return std::monostate{};
}

}  // namespace corvane
