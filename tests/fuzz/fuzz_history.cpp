// The history fetch and both replays on arbitrary history bodies.
#include "bridge.h"
#include "fuzz_support.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLog();
  FixedTransport http;
  http.body.assign(reinterpret_cast<const char*>(data), size);
  CheckingSink out;
  BridgeConfig config;
  config.agentName = "fuzz";
  CorvaneACPAgent agent(config, http, out);
  int n = 0;
  agent.makeUUID = [&n]() -> Expected<std::string> { return "id-" + std::to_string(++n); };
  agent.loadSessionHistory("thread");
  return 0;
}
