/*
 * Checks the logger through a string stream. With a fixed clock each line is the timestamp, a
 * space, then the text, with a newline added only when absent, and file:line only at debug level.
 * The fixture fixes the clock in SetUp; TearDown brings back the real clock and INFO logging to
 * standard error, so later tests see the defaults.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

namespace corvane {
namespace {

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    setLogClock([] { return std::string("2025/03/14 09:26:53"); });
  }
  void TearDown() override {
    setLogClock(nullptr);
    configureLogging("INFO", std::cerr);
  }
  std::ostringstream out;
};

TEST_F(LogTest, HeaderAndFileLineAtDebug) {
  struct Case {
    const char* level;
    bool fileAndLine;
  };
  // Only "debug", in any letter case, turns on file and line; other names, an empty one and
  // "DEBUG2" log plainly.
  const Case cases[] = {
      {"DEBUG", true},  {"debug", true},    {"Debug", true}, {"INFO", false},
      {"ERROR", false}, {"verbose", false}, {"", false},     {"DEBUG2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    out.str("");
    configureLogging(c.level, out);
    // The expected line number is that of the LOG call just below.
    const int line = __LINE__ + 1;
    LOG("prompt: hello");
    std::string where = c.fileAndLine ? "log_test.cpp:" + std::to_string(line) + ": " : "";
    EXPECT_EQ(out.str(), "2025/03/14 09:26:53 " + where + "prompt: hello\n");
  }
}

TEST_F(LogTest, AddsNewlineOnlyWhenMissing) {
  configureLogging("INFO", out);
  LOG("one\n");
  LOG("two");
  LOG("");
  // A multi-line text keeps its inner newline, and the header appears once, before its first line.
  LOG(std::string("multi\nline"));
  EXPECT_EQ(out.str(),
            "2025/03/14 09:26:53 one\n"
            "2025/03/14 09:26:53 two\n"
            "2025/03/14 09:26:53 \n"
            "2025/03/14 09:26:53 multi\nline\n");
}

TEST_F(LogTest, RealClockHeaderFormat) {
  setLogClock(nullptr);
  configureLogging("INFO", out);
  LOG("x");
  EXPECT_TRUE(std::regex_match(out.str(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} x\n)")))
      << out.str();
}

// Two threads each log 200 texts of 300 bytes, and the output must be 400 whole lines, each body
// one thread's text unbroken.
TEST_F(LogTest, LinesFromTwoThreadsStayWhole) {
  configureLogging("INFO", out);
  auto writer = [](const std::string& text) {
    for (int i = 0; i < 200; i++) LOG(text);
  };
  std::thread reader(writer, std::string(300, 'r'));
  writer(std::string(300, 'm'));
  reader.join();
  std::istringstream lines(out.str());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    count++;
    std::string body = line.substr(std::string("2025/03/14 09:26:53 ").size());
    EXPECT_TRUE(body == std::string(300, 'r') || body == std::string(300, 'm')) << line;
  }
  EXPECT_EQ(count, 400);
}

}  // namespace
}  // namespace corvane
