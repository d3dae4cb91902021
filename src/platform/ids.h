// ids.h: fresh ids and time stamps from the system.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/expected.h"

namespace corvane {

// A random version-4 UUID in its 36-character lower-case form, from the system's random source
// (randomBytes). Fails, rather than returning an id that was not freshly made, when that source
// cannot deliver.
Expected<std::string> newUUID();

// A source of fresh ids (newUUID, or a stand-in in tests).
using IDSource = std::function<Expected<std::string>()>;
// A fresh id for a tool call from ids, or nullopt (logged) when the random source failed; the tool
// call that needed it is then left out.
std::optional<std::string> newToolCallID(const IDSource& ids);

// The current local time as RFC 3339 with whole seconds and the local offset
// (2025-03-14T09:26:53+01:00; "Z" at offset zero).
std::string nowRFC3339();

}  // namespace corvane
