#include "bridge.h"

namespace corvane {
Status CorvaneACPAgent::streamPrompt(const std::string&, const std::string&) {
  return std::monostate{};
}
Status CorvaneACPAgent::nonStreamPrompt(const std::string&, const std::string&) {
  return std::monostate{};
}
}  // namespace corvane
