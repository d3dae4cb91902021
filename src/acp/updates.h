// updates.h: the params objects of every session/update notification. Builders only build;
// the bridge's sendNotification writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/gojson.h"

namespace corvane {

// A raw input or output of a tool call: nullopt (or a JSON null) leaves the key out.
using RawValue = std::optional<Json>;

// The params of a message chunk as JSON text, written straight into a string: the same bytes as
// writeJSON(userMessageChunk(...)) or writeJSON(agentMessageChunk(...)) without building a value,
// because every streamed token takes this path. kind is "user_message_chunk" or
// "agent_message_chunk".
std::string messageChunkText(std::string_view kind, std::string_view sessionID,
                             std::string_view text);

Json userMessageChunk(const std::string& sessionID, const std::string& text);
Json agentMessageChunk(const std::string& sessionID, const std::string& text);
// status "" leaves status out. shownText, when given, is also sent as the tool call's content,
// a text block in a content item: editors draw a tool call's content in its card, while they
// give rawOutput no place there.
Json toolCallStart(const std::string& sessionID, const std::string& tcID, const std::string& title,
                   const RawValue& rawInput, const RawValue& rawOutput, const std::string& status,
                   const std::optional<std::string>& shownText = std::nullopt);
Json toolCallWithContent(const std::string& sessionID, const std::string& tcID,
                         const std::string& title, const std::string& contentText);
// An update's content replaces the content the tool call showed before.
Json toolCallUpdate(const std::string& sessionID, const std::string& tcID,
                    const std::string& status, const RawValue& rawOutput,
                    const std::optional<std::string>& shownText = std::nullopt);
// What the editor shows of the thread: its title ("" leaves it out, and the editor keeps the one
// it has) and the time of its last change.
Json sessionInfoUpdate(const std::string& sessionID, const std::string& title,
                       const std::string& updatedAt);
// A live message for the user that is not part of the conversation: severity is "info",
// "warning" or "error", title stands alone, description "" leaves the detail out. Only for a
// client that announced session.notices in initialize.
Json noticeUpdate(const std::string& sessionID, const std::string& severity,
                  const std::string& title, const std::string& description);

}  // namespace corvane
