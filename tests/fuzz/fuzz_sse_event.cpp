// The event translator on arbitrary blocks: every line written must be valid UTF-8 JSON.
#include "bridge/event_translate.h"
#include "fuzz_support.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLog();
  DownTransport http;
  FuzzBridge bridge(http);
  UpdateWriter writer(bridge.out, "s");
  TurnRecord turn;
  EventTranslator translator(writer, turn, [&] { return bridge.agent.makeUUID(); });
  // Several blocks per input, split at NUL bytes, so table state carries from one to the next.
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  for (;;) {
    size_t end = all.find('\0', start);
    translator.processSSEEvent(all.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return 0;
}
