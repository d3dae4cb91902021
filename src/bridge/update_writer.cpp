/*
 * Turns each kind of session/update into one line on the sink, each carrying the session id given
 * at construction. Message chunks are built as text and encoded directly. Tool-call, info and
 * notice updates are built as Json and go through sendNotification.
 */
#include "bridge/update_writer.h"

#include <utility>

#include "acp/jsonrpc.h"

namespace corvane {

UpdateWriter::UpdateWriter(LineSink& sink, std::string session)
    : out(sink), sessionID(std::move(session)) {}

void UpdateWriter::sendNotification(const Json& update) {
  out.writeLine(encodeNotification("session/update", update));
}

void UpdateWriter::sendUserMessage(const std::string& text) {
  // The chunk is built as text and written with encodeNotificationText, bypassing the Json path of
  // sendNotification.
  out.writeLine(encodeNotificationText("session/update",
                                       messageChunkText("user_message_chunk", sessionID, text)));
}

void UpdateWriter::sendAgentMessage(const std::string& text) {
  out.writeLine(encodeNotificationText("session/update",
                                       messageChunkText("agent_message_chunk", sessionID, text)));
}

void UpdateWriter::sendStartToolCall(const std::string& tcID, const std::string& title,
                                     const RawValue& rawInput, const RawValue& rawOutput,
                                     const std::string& status) {
  sendNotification(toolCallStart(sessionID, tcID, title, rawInput, rawOutput, status));
}

void UpdateWriter::sendStartToolCallWithContent(const std::string& tcID, const std::string& title,
                                                const std::string& contentText) {
  sendNotification(toolCallWithContent(sessionID, tcID, title, contentText));
}

void UpdateWriter::sendUpdateToolCall(const std::string& tcID, const std::string& status,
                                      const RawValue& rawOutput) {
  sendNotification(toolCallUpdate(sessionID, tcID, status, rawOutput));
}

void UpdateWriter::sendFinishedToolCall(const std::string& tcID, const std::string& title,
                                        const std::string& output) {
  // A new card with no raw input, already completed. The output text is both its raw output,
  // wrapped as a Json string, and its drawn content.
  sendNotification(
      toolCallStart(sessionID, tcID, title, std::nullopt, Json(output), "completed", output));
}

void UpdateWriter::sendToolCallResult(const std::string& tcID, const std::string& output) {
  // Completes a card started earlier, with the output as both raw output and content.
  sendNotification(toolCallUpdate(sessionID, tcID, "completed", Json(output), output));
}

void UpdateWriter::sendSessionInfo(const std::string& title, const std::string& updatedAt) {
  sendNotification(sessionInfoUpdate(sessionID, title, updatedAt));
}

void UpdateWriter::sendNotice(const std::string& severity, const std::string& title,
                              const std::string& description) {
  // Nothing here checks whether the client shows notices; the caller must choose between this and
  // sendAgentMessage.
  sendNotification(noticeUpdate(sessionID, severity, title, description));
}

}  // namespace corvane
