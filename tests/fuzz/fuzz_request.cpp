// A whole request line through decoding and dispatch, with the service down.
#include "acp/server.h"
#include "fuzz_support.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLog();
  DownTransport http;
  FuzzBridge bridge(http);
  CorvaneACPAgent& agent = bridge.agent;
  // A session the input may name ("id-1"), so prompts reach the (failing) service too.
  jsonrpcRequest made;
  made.Method = "session/new";
  made.ID = Json(1);
  std::optional<jsonrpcResponse> created = agent.handleRequest(made);
  std::string line(reinterpret_cast<const char*>(data), size);
  Expected<jsonrpcRequest> req = decodeRequest(line);
  if (req.ok()) {
    std::optional<jsonrpcResponse> response = agent.handleRequest(req.value());
    if (response) checkProtocolLine(encodeResponse(*response));
  }
  return 0;
}
