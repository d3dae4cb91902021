// history.h: a thread's stored history as the service answers it, read once for both of its
// readers: the replay of session/load and the follow of a turn whose stream dropped.
#pragma once

#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/gojson.h"

namespace corvane {

struct History {
  Json Messages = Json::array();  // the flat form: every message in order
  Json NodeExecutions =
      Json::array();  // the same messages grouped by run, when the service has them
};

// Takes the raw text and lets it go once parsed. In both lists a null item reads as an empty
// object, and any other item that is no object fails the whole history, so that one we do not
// understand is not shown in part.
Expected<History> decodeHistory(std::string text);

// The items of a list-valued member; nothing when the member is missing or no list.
const Json& listOf(const Json& obj, std::string_view key);

}  // namespace corvane
