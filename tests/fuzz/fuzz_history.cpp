// The history fetch and both replays on arbitrary history bodies.
#include <sstream>

#include "bridge.h"
#include "fuzz_support.h"
#include "log.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::ostringstream* log = [] {
    auto* s = new std::ostringstream;
    configureLogging("INFO", *s);
    return s;
  }();
  log->str("");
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
