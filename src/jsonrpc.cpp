#include "jsonrpc.h"

namespace corvane {
Expected<jsonrpcRequest> decodeRequest(std::string_view) { return fail("not yet"); }
std::string encodeResponse(const jsonrpcResponse&) { return ""; }
std::string encodeNotification(std::string_view, const Json&) { return ""; }
jsonrpcResponse resultResponse(const jsonrpcRequest& request, Json result) {
  jsonrpcResponse r;
  r.ID = request.ID;
  r.Result = std::move(result);
  return r;
}
jsonrpcResponse errorResponse(const jsonrpcRequest& request, int code, std::string message) {
  jsonrpcResponse r;
  r.ID = request.ID;
  r.Error = rpcError{code, std::move(message), std::nullopt};
  return r;
}
}  // namespace corvane
