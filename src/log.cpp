#include "log.h"

#include <iostream>

namespace corvane {
namespace {
std::ostream* sink = &std::cerr;
}
void configureLogging(std::string_view, std::ostream& err) { sink = &err; }
void setLogClock(std::function<std::string()>) {}
void logLine(const char*, int, std::string_view message) { *sink << message << "\n" << std::flush; }
}  // namespace corvane
