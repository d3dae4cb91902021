// A whole request line through decoding and dispatch, with the service down.
#include "bridge.h"
#include "fuzz_support.h"
#include "server.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLog();
  DownTransport http;
  CheckingSink out;
  BridgeConfig config;
  config.serviceURL = "http://127.0.0.1:1";
  config.agentName = "fuzz";
  CorvaneACPAgent agent(config, http, out);
  // A session the input may name, so prompts reach the (failing) service too.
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
