#include "bridge.h"

namespace corvane {
void CorvaneACPAgent::loadSessionHistory(const std::string&) {}
void CorvaneACPAgent::replayNodeExecutions(const std::string&, const Json&) {}
void CorvaneACPAgent::replayMessages(const std::string&, const Json&) {}
}  // namespace corvane
