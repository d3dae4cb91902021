#include "bridge.h"

namespace corvane {
void CorvaneACPAgent::processSSEEvent(const std::string&, const std::string&) {}
}  // namespace corvane
