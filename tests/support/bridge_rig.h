// bridge_rig.h: a bridge driven by JSON-RPC calls as the server makes them, its answers and
// updates read back as JSON: the agent my_agent on a scripted service, with ids id-1, id-2, ...
// and a fixed clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "platform/log.h"
#include "support/fake_transport.h"
#include "support/recording_sink.h"

namespace corvane {

// Members are declared after the methods but built first, so log, http and out exist before the
// constructor hands them to the agent; agent comes last and is therefore destroyed first.
struct BridgeRig {
  explicit BridgeRig(bool stream = true, std::optional<Json> extra = std::nullopt,
                     std::vector<ConfigOption> options = {}) {
    // Logging goes to the rig's own stream while it lives, and the destructor points it back at
    // std::cerr because that stream dies with the rig.
    configureLogging("INFO", log);
    BridgeConfig config;
    config.serviceURL = "http://svc//";
    config.agentName = "my_agent";
    config.tsTenant = "tenant";
    config.streamMode = stream;
    config.extraInputs = std::move(extra);
    config.configOptions = std::move(options);
    agent = std::make_unique<CorvaneACPAgent>(config, http, out);
    // Each call counts up the shared ids field, so the first UUID is id-1, the next id-2, across
    // every session of one rig.
    agent->makeUUID = [this]() -> Expected<std::string> { return "id-" + std::to_string(++ids); };
    agent->now = [] { return std::string("2025-03-14T09:26:53+01:00"); };
  }
  ~BridgeRig() { configureLogging("INFO", std::cerr); }

  Json call(const std::string& method, const Json& params, uint64_t inputLine = 0) {
    jsonrpcRequest req;
    req.JSONRPC = "2.0";
    // Every request this rig sends carries id 7.
    req.ID = Json(7);
    req.Method = method;
    req.Params = params;
    std::optional<jsonrpcResponse> response = agent->handleRequest(req, inputLine);
    EXPECT_TRUE(response.has_value());
    return Json::parse(encodeResponse(*response));
  }
  std::vector<Json> updates() {
    std::vector<Json> all;
    for (const std::string& line : out.taken()) all.push_back(Json::parse(line));
    return all;
  }
  std::string newSession(const std::string& cwd = "/w") {
    return call("session/new", {{"cwd", cwd}})["result"]["sessionId"];
  }

  std::ostringstream log;
  FakeTransport http;
  RecordingSink out;
  int ids = 0;
  std::unique_ptr<CorvaneACPAgent> agent;
};

}  // namespace corvane
