/*
 * Builds the params of session/update notifications: each builder makes an update object tagged by
 * sessionUpdate and wraps it with the session id under the keys sessionId and update. Optional
 * keys are left out when their input is empty, nullopt or a JSON null, so the client sees only
 * what was given. messageChunkText is the text-only counterpart of the two message-chunk builders
 * and writes their bytes directly.
 */
#include "acp/updates.h"

namespace corvane {

namespace {

Json envelope(const std::string& sessionID, Json update) {
  return Json{{"sessionId", sessionID}, {"update", std::move(update)}};
}

Json textBlock(const std::string& text) {
  return Json{{"type", "text"}, {"text", text}};
}

// [{"type":"content","content":{"type":"text","text":text}}]: one content item holding a text.
Json textContent(const std::string& text) {
  return Json::array({Json{{"type", "content"}, {"content", textBlock(text)}}});
}

// A JSON null taken from the service counts as no value at all.
bool given(const RawValue& v) {
  // Both nullopt and a JSON null count as absent, so a rawInput or rawOutput that the service sent
  // as null never reaches the client as a key.
  return v.has_value() && !v->is_null();
}

}  // namespace

std::string messageChunkText(std::string_view kind, std::string_view sessionID,
                             std::string_view text) {
  // Keys in byte order, as the writer orders a built value.
  std::string out;
  out.reserve(text.size() + sessionID.size() + 96);
  out += "{\"sessionId\":";
  appendJSONString(out, sessionID);
  // content comes before sessionUpdate, and text before type, to match the byte order of keys. For
  // example, kind "agent_message_chunk", session "s1" and text "hi" give
  // {"sessionId":"s1","update":{"content":{"text":"hi","type":"text"},"sessionUpdate":"agent_message_chunk"}}.
  out += ",\"update\":{\"content\":{\"text\":";
  appendJSONString(out, text);
  out += ",\"type\":\"text\"},\"sessionUpdate\":";
  appendJSONString(out, kind);
  out += "}}";
  return out;
}

Json userMessageChunk(const std::string& sessionID, const std::string& text) {
  return envelope(sessionID,
                  Json{{"sessionUpdate", "user_message_chunk"}, {"content", textBlock(text)}});
}

Json agentMessageChunk(const std::string& sessionID, const std::string& text) {
  return envelope(sessionID,
                  Json{{"sessionUpdate", "agent_message_chunk"}, {"content", textBlock(text)}});
}

Json toolCallStart(const std::string& sessionID, const std::string& tcID, const std::string& title,
                   const RawValue& rawInput, const RawValue& rawOutput, const std::string& status,
                   const std::optional<std::string>& shownText) {
  Json update{{"sessionUpdate", "tool_call"}, {"toolCallId", tcID}, {"title", title}};
  if (!status.empty()) update["status"] = status;
  if (given(rawInput)) update["rawInput"] = *rawInput;
  if (given(rawOutput)) update["rawOutput"] = *rawOutput;
  // The shown text goes out as an array of one content item holding a text block, beside any
  // rawOutput.
  if (shownText) update["content"] = textContent(*shownText);
  return envelope(sessionID, std::move(update));
}

Json toolCallWithContent(const std::string& sessionID, const std::string& tcID,
                         const std::string& title, const std::string& contentText) {
  // Unlike toolCallStart, the content key is always set, and no status, rawInput or rawOutput is
  // sent.
  return envelope(sessionID, Json{{"sessionUpdate", "tool_call"},
                                  {"toolCallId", tcID},
                                  {"title", title},
                                  {"content", textContent(contentText)}});
}

Json toolCallUpdate(const std::string& sessionID, const std::string& tcID,
                    const std::string& status, const RawValue& rawOutput,
                    const std::optional<std::string>& shownText) {
  Json update{{"sessionUpdate", "tool_call_update"}, {"toolCallId", tcID}};
  if (!status.empty()) update["status"] = status;
  if (given(rawOutput)) update["rawOutput"] = *rawOutput;
  if (shownText) update["content"] = textContent(*shownText);
  return envelope(sessionID, std::move(update));
}

Json sessionInfoUpdate(const std::string& sessionID, const std::string& title,
                       const std::string& updatedAt) {
  // updatedAt is always written, even when empty; the title is written only when non-empty.
  Json update{{"sessionUpdate", "session_info_update"}, {"updatedAt", updatedAt}};
  if (!title.empty()) update["title"] = title;
  return envelope(sessionID, std::move(update));
}

Json noticeUpdate(const std::string& sessionID, const std::string& severity,
                  const std::string& title, const std::string& description) {
  Json update{{"sessionUpdate", "notice"}, {"severity", severity}, {"title", title}};
  // An empty description leaves the key out; severity and title are always written.
  if (!description.empty()) update["description"] = description;
  return envelope(sessionID, std::move(update));
}

}  // namespace corvane
