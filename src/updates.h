// updates.h: the params objects of every session/update notification. Builders only build;
// the bridge's sendNotification writes.
#pragma once

#include <optional>
#include <string>

#include "gojson.h"

namespace corvane {

// A raw input or output of a tool call: nullopt (or a JSON null) leaves the key out.
using RawValue = std::optional<Json>;

Json userMessageChunk(const std::string& sessionID, const std::string& text);
Json agentMessageChunk(const std::string& sessionID, const std::string& text);
// status "" leaves status out.
Json toolCallStart(const std::string& sessionID, const std::string& tcID,
                   const std::string& title, const RawValue& rawInput, const RawValue& rawOutput,
                   const std::string& status);
Json toolCallWithContent(const std::string& sessionID, const std::string& tcID,
                         const std::string& title, const std::string& contentText);
Json toolCallUpdate(const std::string& sessionID, const std::string& tcID,
                    const std::string& status, const RawValue& rawOutput);

}  // namespace corvane
