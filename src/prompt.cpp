// prompt.cpp: session/prompt and the two ways a turn runs on the service.
#include "bridge.h"
#include "log.h"
#include "sse_reader.h"
#include "text.h"

namespace corvane {

namespace {

// The user text of a prompt: the top-level text of every block that has one (a "text" block
// with an empty text still counts), joined by line breaks, white space trimmed at both ends.
std::string extractPromptText(const Json* prompt) {
  if (!prompt || !prompt->is_array()) return "";
  std::string joined;
  bool first = true;
  for (const Json& block : *prompt) {
    const Json* text = member(block, "text");
    bool isText = text && text->is_string();
    if (!isText) continue;
    const std::string& part = text->get_ref<const std::string&>();
    if (part.empty() && textOf(block, "type") != "text") continue;
    if (!first) joined += '\n';
    joined += part;
    first = false;
  }
  return std::string(trimSpace(joined));
}

Failure cancelled() {
  Failure f = fail("cancelled");
  f.Cancelled = true;
  return f;
}

}  // namespace

jsonrpcResponse CorvaneACPAgent::handlePrompt(const jsonrpcRequest& req) {
  Json params = paramsObject(req);
  RecordReader record(params);
  std::string sessionID = record.text("sessionId");
  const Json* prompt = record.list("prompt");
  std::string userText = extractPromptText(prompt);
  bool stoppedEarly = false;

  {
    std::lock_guard<std::mutex> lock(mu);
    if (!sessions.count(sessionID)) {
      return errorResponse(req, kInvalidParams, "Unknown session: " + sessionID);
    }
    // The editor pressed Stop while this prompt still waited behind another request.
    auto mark = cancelledUpTo.find(sessionID);
    if (mark != cancelledUpTo.end() && mark->second > currentLine) {
      stoppedEarly = true;
    } else {
      turnRunning = true;
      runningSession = sessionID;
      cancelTurn = false;
    }
  }
  if (stoppedEarly) {
    LOG("Prompt on session " + sessionID + " cancelled before it started");
    return resultResponse(req, Json{{"stopReason", "cancelled"}});
  }
  LOG("ACP prompt on session " + sessionID + ": " + truncate(userText, 80) + "...");

  Status turn =
      cfg.streamMode ? streamPrompt(sessionID, userText) : nonStreamPrompt(sessionID, userText);
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(mu);
    turnRunning = false;
    runningSession.clear();
    stopped = cancelTurn.exchange(false);
  }
  if (stopped || (!turn.ok() && turn.error().Cancelled)) {
    LOG("Prompt on session " + sessionID + " cancelled");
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
  } else {
    std::string stamp = now();
    std::lock_guard<std::mutex> lock(mu);
    sessions[sessionID].UpdatedAt = stamp;  // entries are never removed, so it is still there
  }
  return resultResponse(req, Json{{"stopReason", "end_turn"}});
}

Status CorvaneACPAgent::nonStreamPrompt(const std::string& sessionID, const std::string& userText) {
  std::optional<SessionState> state = beginTurn(sessionID);
  if (!state) return fail("unknown session " + sessionID);
  Status thread = service.ensureThread(state->ThreadID, &cancelTurn);
  if (!thread.ok()) return thread.error();

  Json body{{"inputs", runInputs(userText)}};
  HttpRequest request = turnRequest(state->ThreadID, "/run", body, "application/json");
  Expected<HttpResponse> answer = service.transport().send(request);
  if (!answer.ok()) return answer.error();
  if (cancelTurn) return cancelled();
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
  Status thread = service.ensureThread(state->ThreadID, &cancelTurn);
  if (!thread.ok()) return thread.error();

  Json body{{"files", Json::array()}, {"inputs", runInputs(userText)}};
  HttpRequest request = turnRequest(state->ThreadID, "/stream", body, "text/event-stream");

  // Blocks are translated on this thread as their blank line arrives, inside the transfer, so
  // each notification leaves while the service is still streaming. Once a cancel has been acted
  // on, nothing more of this turn is written.
  SseReader reader([&](const std::string& block) {
    if (!cancelTurn) processSSEEvent(sessionID, block);
  });
  Expected<HttpResponse> answer =
      service.transport().stream(request, [&](std::string_view bytes) -> Status {
        if (cancelTurn) return cancelled();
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
