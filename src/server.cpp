#include "server.h"

namespace corvane {
Status runStdioServer(std::istream&, CorvaneACPAgent&, LineSink&) { return std::monostate{}; }
}  // namespace corvane
