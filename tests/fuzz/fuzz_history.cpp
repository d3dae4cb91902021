// The history fetch and both replays on arbitrary history bodies.
#include "fuzz_support.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLog();
  FixedTransport http;
  http.body.assign(reinterpret_cast<const char*>(data), size);
  FuzzBridge bridge(http);
  bridge.agent.loadSessionHistory("thread");
  return 0;
}
