// bridge_fixture.h: a bridge wired to a FakeTransport and a RecordingSink, with numbered ids,
// captured log lines, and the notification lines a client should see, written out by hand.
#pragma once

#include <cstdio>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/event_translate.h"
#include "bridge/history_replay.h"
#include "platform/log.h"
#include "support/fake_transport.h"
#include "support/recording_sink.h"

namespace corvane {

// The n-th id the fixture hands out: 36 characters, like a real UUID.
inline std::string testUUID(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

inline BridgeConfig testConfig() {
  BridgeConfig config;
  config.serviceURL = "http://svc";
  config.agentName = "helper";
  return config;
}

class BridgeFixture {
 public:
  explicit BridgeFixture(BridgeConfig config = testConfig())
      : agent(std::move(config), http, sink) {
    agent.makeUUID = [this]() -> Expected<std::string> {
      ++uuidCalls;
      if (failingUUIDs.count(uuidCalls) > 0) return fail("random source failed");
      return testUUID(uuidCalls);
    };
    configureLogging("INFO", logStream);
  }
  ~BridgeFixture() { configureLogging("INFO", std::cerr); }

  // The fixture's ids, numbered across everything that asks for them.
  IDSource ids() {
    return [this] { return agent.makeUUID(); };
  }
  // The units of a turn and of a load, writing the updates of session s1 to sink.
  EventTranslator translator() { return EventTranslator(writer, turn, ids()); }
  HistoryReplayer replayer() { return HistoryReplayer(writer, ids()); }

  // Log lines so far, without their date and time header.
  std::vector<std::string> logLines() const {
    static const std::regex header(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> lines;
    std::istringstream in(logStream.str());
    for (std::string line; std::getline(in, line);) {
      lines.push_back(
          std::regex_replace(line, header, "", std::regex_constants::format_first_only));
    }
    return lines;
  }

  FakeTransport http;
  RecordingSink sink;
  CorvaneACPAgent agent;
  UpdateWriter writer{sink, "s1"};
  TurnRecord turn;
  std::ostringstream logStream;
  int uuidCalls = 0;
  std::set<int> failingUUIDs;  // numbers of makeUUID calls that fail
};

// Expected session/update lines. Texts and ids are pasted in as they appear inside a JSON string
// (already escaped); raw values as JSON texts, "" for none.
inline std::string updateLine(std::string_view update, std::string_view sessionID = "s1") {
  return std::string(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":")") +
         std::string(sessionID) + R"(","update":)" + std::string(update) + "}}";
}
inline std::string agentChunk(std::string_view text, std::string_view sessionID = "s1") {
  return updateLine(R"({"content":{"text":")" + std::string(text) +
                        R"(","type":"text"},"sessionUpdate":"agent_message_chunk"})",
                    sessionID);
}
inline std::string userChunk(std::string_view text, std::string_view sessionID = "s1") {
  return updateLine(R"({"content":{"text":")" + std::string(text) +
                        R"(","type":"text"},"sessionUpdate":"user_message_chunk"})",
                    sessionID);
}
inline std::string toolCall(std::string_view id, std::string_view title,
                            std::string_view rawInput = "", std::string_view rawOutput = "",
                            std::string_view status = "") {
  std::string u = "{";
  if (!rawInput.empty()) u += R"("rawInput":)" + std::string(rawInput) + ",";
  if (!rawOutput.empty()) u += R"("rawOutput":)" + std::string(rawOutput) + ",";
  u += R"("sessionUpdate":"tool_call",)";
  if (!status.empty()) u += R"("status":")" + std::string(status) + R"(",)";
  u += R"("title":")" + std::string(title) + R"(","toolCallId":")" + std::string(id) + R"("})";
  return updateLine(u);
}
inline std::string toolCallWithText(std::string_view id, std::string_view title,
                                    std::string_view text) {
  return updateLine(R"({"content":[{"content":{"text":")" + std::string(text) +
                    R"(","type":"text"},"type":"content"}],"sessionUpdate":"tool_call","title":")" +
                    std::string(title) + R"(","toolCallId":")" + std::string(id) + R"("})");
}
// A tool call or update that shows its text in the editor's card: the text as content and as
// raw output.
inline std::string shownText(std::string_view text) {
  return R"("content":[{"content":{"text":")" + std::string(text) +
         R"(","type":"text"},"type":"content"}],"rawOutput":")" + std::string(text) + "\",";
}
inline std::string shownToolCall(std::string_view id, std::string_view title, std::string_view text,
                                 std::string_view sessionID = "s1") {
  return updateLine("{" + shownText(text) + R"("sessionUpdate":"tool_call","status":"completed",)" +
                        R"("title":")" + std::string(title) + R"(","toolCallId":")" +
                        std::string(id) + R"("})",
                    sessionID);
}
inline std::string shownUpdate(std::string_view id, std::string_view text) {
  return updateLine("{" + shownText(text) +
                    R"("sessionUpdate":"tool_call_update","status":"completed","toolCallId":")" +
                    std::string(id) + R"("})");
}
inline std::string toolUpdate(std::string_view id, std::string_view status,
                              std::string_view rawOutput = "") {
  std::string u = "{";
  if (!rawOutput.empty()) u += R"("rawOutput":)" + std::string(rawOutput) + ",";
  u += R"("sessionUpdate":"tool_call_update",)";
  if (!status.empty()) u += R"("status":")" + std::string(status) + R"(",)";
  u += R"("toolCallId":")" + std::string(id) + R"("})";
  return updateLine(u);
}

}  // namespace corvane
