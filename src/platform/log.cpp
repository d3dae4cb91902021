#include "platform/log.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>

#include "platform/system.h"

namespace corvane {

namespace {

std::string localClock() {
  LocalTime local = localTimeNow();
  char text[32];
  size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local.Fields);
  return std::string(text, n);
}

// The logger is shared by the main thread and the stream reader; mu makes each line one write
// and keeps the settings consistent with the line being written.
struct Logger {
  std::mutex mu;
  std::ostream* out = nullptr;  // nullptr: standard error, as before configureLogging
  bool fileAndLine = false;
  std::function<std::string()> clock = localClock;
};

Logger& logger() {
  static Logger* instance = new Logger;  // never destroyed: threads may log during exit
  return *instance;
}

const char* baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

void configureLogging(std::string_view level, std::ostream& err) {
  std::string upper(level);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Logger& l = logger();
  std::lock_guard<std::mutex> lock(l.mu);
  l.out = &err;
  l.fileAndLine = upper == "DEBUG";
}

void setLogClock(std::function<std::string()> clock) {
  Logger& l = logger();
  std::lock_guard<std::mutex> lock(l.mu);
  l.clock = clock ? std::move(clock) : localClock;
}

void logLine(const char* file, int line, std::string_view message) {
  Logger& l = logger();
  std::lock_guard<std::mutex> lock(l.mu);
  std::string text = l.clock();
  text += ' ';
  if (l.fileAndLine) {
    text += baseName(file);
    text += ':';
    text += std::to_string(line);
    text += ": ";
  }
  text += message;
  if (text.back() != '\n') text += '\n';
  std::ostream& out = l.out ? *l.out : std::cerr;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
}

}  // namespace corvane
