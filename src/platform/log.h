// log.h: the process-wide line logger. Every line goes to standard error with a local date and
// time header; at level DEBUG the source file's base name and line follow. The level filters
// nothing.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace corvane {

// Sends log lines to err and sets the header; level is compared without regard to case, and
// only "DEBUG" changes anything (it adds file:line). Never fails.
void configureLogging(std::string_view level, std::ostream& err);

// Tests swap the clock: it returns the header's "2006/01/02 15:04:05" text.
void setLogClock(std::function<std::string()> clock);

// Writes one whole line (a newline is added unless message ends with one). Safe to call from
// any thread; each line is written with one write.
void logLine(const char* file, int line, std::string_view message);

}  // namespace corvane

#define LOG(message) ::corvane::logLine(__FILE__, __LINE__, (message))
