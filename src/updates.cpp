#include "updates.h"

namespace corvane {
Json userMessageChunk(const std::string&, const std::string&) { return Json::object(); }
Json agentMessageChunk(const std::string&, const std::string&) { return Json::object(); }
Json toolCallStart(const std::string&, const std::string&, const std::string&, const RawValue&,
                   const RawValue&, const std::string&) {
  return Json::object();
}
Json toolCallWithContent(const std::string&, const std::string&, const std::string&,
                         const std::string&) {
  return Json::object();
}
Json toolCallUpdate(const std::string&, const std::string&, const std::string&, const RawValue&) {
  return Json::object();
}
}  // namespace corvane
