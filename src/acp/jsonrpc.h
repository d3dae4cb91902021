// jsonrpc.h: the JSON-RPC 2.0 records and their one-line encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/gojson.h"

namespace corvane {

constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
// ACP's "resource not found": a request names a session this bridge does not hold. Clients
// take it as success for session/close, whose end state it is.
constexpr int kResourceNotFound = -32002;
// The answer to a request that $/cancel_request stopped.
constexpr int kRequestCancelled = -32800;

struct rpcError {
  int Code = 0;
  std::string Message;
  std::optional<Json> Data;  // written only when set
};

struct jsonrpcRequest {
  std::string JSONRPC;     // as sent; not validated
  std::optional<Json> ID;  // none when missing or null
  // Whether the id key was there at all (null included). A message without one is a
  // notification, which JSON-RPC 2.0 forbids answering.
  bool HasIDKey = false;
  std::string Method;
  std::optional<Json> Params;  // exactly as sent (null stays null); none when missing
};

struct jsonrpcResponse {
  std::string JSONRPC = "2.0";
  std::optional<Json> ID;
  std::optional<Json> Result;
  std::optional<rpcError> Error;
};

// Decodes one input line as a request. Fails on invalid JSON, a value that is not an object
// (null decodes to an empty request), or a known key of the wrong kind.
Expected<jsonrpcRequest> decodeRequest(std::string_view line);

// The response as one compact line (no newline): keys jsonrpc, id, result, error in this order.
std::string encodeResponse(const jsonrpcResponse& response);

// A notification envelope: keys jsonrpc, method, params in this order, no id.
std::string encodeNotification(std::string_view method, const Json& params);
// The same, with params already written as compact JSON text.
std::string encodeNotificationText(std::string_view method, std::string_view paramsJSON);

// The request's params when they are an object, else an empty object: parameters decode
// leniently, and a key of the wrong kind stays empty while the method goes on.
Json paramsObject(const jsonrpcRequest& request);

jsonrpcResponse resultResponse(const jsonrpcRequest& request, Json result);
jsonrpcResponse errorResponse(const jsonrpcRequest& request, int code, std::string message,
                              std::optional<Json> data = std::nullopt);

}  // namespace corvane
