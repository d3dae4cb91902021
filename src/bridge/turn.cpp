#include "bridge/turn.h"

#include <utility>

#include "bridge/run_follower.h"
#include "platform/log.h"
#include "service/sse_reader.h"

namespace corvane {

Turn::Turn(ServiceClient& client, LineSink& sink, const std::string& sessionID, IDSource source,
           const std::atomic<bool>* stopFlag, HttpHeaders traceHeaders,
           std::chrono::milliseconds silenceLimit, NoticeForm noticeForm)
    : service(client),
      out(sink, sessionID),
      ids(std::move(source)),
      stop(stopFlag),
      trace(std::move(traceHeaders)),
      silence(silenceLimit),
      notices(noticeForm) {}

Status Turn::streamPrompt(const std::string& threadID, const Json& body,
                          const std::string& userText) {
  Status streamed = streamOnce(threadID, body);
  // The service had accepted the run, which goes on there without us: follow it to its end.
  if (!streamed.ok() && streamed.error().is(Failure::Kind::ConnectionLost) && !*stop) {
    RunFollower follower(service, out, record, ids, silence, stop, trace, notices);
    return follower.follow(threadID, userText, streamed.error());
  }
  return streamed;
}

Status Turn::streamOnce(const std::string& threadID, const Json& body) {
  Status thread = service.ensureThread(threadID, {stop, trace});
  if (!thread.ok()) return thread.error();

  // Blocks are translated as their blank line arrives, while the transfer goes on, so each
  // notification leaves while the service is still streaming. The lines of one batch of bytes
  // leave in one write. Once a cancel has been acted on, nothing more of this turn is written.
  EventTranslator translator(out, record, ids);
  SseReader reader([&](const std::string& block) {
    if (!*stop) translator.processSSEEvent(block);
  });
  record.LastHeard = std::chrono::steady_clock::now();
  Expected<HttpResponse> answer =
      service.stream(threadID, body, {stop, trace, silence}, [&](std::string_view bytes) -> Status {
        if (*stop) return cancelledFailure();
        record.LastHeard = std::chrono::steady_clock::now();
        HeldLines oneWrite(out.sink());
        return reader.feed(bytes);
      });
  reader.finish();
  if (!answer.ok()) return answer.error();
  if (answer.value().StatusCode != 200) {
    return httpFailure(HTTPError{answer.value().StatusCode, answer.value().Body});
  }
  return std::monostate{};
}

Status Turn::nonStreamPrompt(const std::string& threadID, const Json& body) {
  Status thread = service.ensureThread(threadID, {stop, trace});
  if (!thread.ok()) return thread.error();

  Expected<HttpResponse> answer = service.run(threadID, body, {stop, trace});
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
  RecordReader reader(run);
  reader.text("status");
  reader.text("thread_id");
  std::string content;
  if (const Json* result = reader.object("result")) {
    RecordReader resultRecord(*result);
    resultRecord.text("type");
    resultRecord.text("content_type");
    content = resultRecord.text("content");
    if (resultRecord.failed()) {
      return fail("failed to parse run response: " + resultRecord.firstError());
    }
  }
  std::string error = reader.text("error");
  if (reader.failed()) return fail("failed to parse run response: " + reader.firstError());
  parsed.value() = Json();

  if (!error.empty()) {
    out.sendAgentMessage("[error] " + error);
  } else if (!content.empty()) {
    out.sendAgentMessage(content);
  }
  return std::monostate{};
}

void Turn::failPendingToolCalls() {
  std::map<std::string, std::string> pending;
  pending.swap(record.pendingToolCalls);
  for (const auto& entry : pending) out.sendUpdateToolCall(entry.first, "failed", std::nullopt);
}

}  // namespace corvane
