/*
 * Decodes one input line into a jsonrpcRequest, and writes responses and notifications as single
 * compact JSON lines with a fixed key order. decodeRequest parses once and notes whether an id key
 * is present at all. It then reads the known keys through a RecordReader. The encoders append text
 * by hand, so the key order stays as written. resultResponse and errorResponse copy the request's
 * id, so an answer carries whatever id its request had.
 */
#include "acp/jsonrpc.h"

namespace corvane {

Expected<jsonrpcRequest> decodeRequest(std::string_view line) {
  Expected<Json> parsed = parseJSON(line);
  if (!parsed.ok()) return parsed.error();
  const Json& v = parsed.value();
  jsonrpcRequest req;
  if (v.is_null()) return req;  // null decodes to a request without method or id
  if (!v.is_object()) {
    return fail(std::string("json: cannot unmarshal ") + v.type_name() + " into a request object");
  }
  for (const auto& [key, value] : v.items()) {
    // Matches the key id in any ASCII case: or-ing 0x20 lowers 'I' and 'D', so "ID", "Id" and "id"
    // all set HasIDKey, even when the value is null.
    if (key.size() == 2 && (key[0] | 0x20) == 'i' && (key[1] | 0x20) == 'd') req.HasIDKey = true;
  }
  RecordReader record(v);
  req.JSONRPC = record.text("jsonrpc");
  req.ID = record.any("id");
  req.Method = record.text("method");
  req.Params = record.any("params");
  // A known key of the wrong kind fails the whole line, and only the first error is reported.
  if (record.failed()) return fail(record.firstError());
  return req;
}

std::string encodeResponse(const jsonrpcResponse& response) {
  std::string out = "{\"jsonrpc\":";
  appendJSONString(out, response.JSONRPC);
  // With no id (missing or null in the request) the key is left out rather than written as null.
  if (response.ID) {
    out += ",\"id\":";
    appendJSON(out, *response.ID);
  }
  if (response.Result) {
    out += ",\"result\":";
    appendJSON(out, *response.Result);
  }
  if (response.Error) {
    out += ",\"error\":{\"code\":";
    out += std::to_string(response.Error->Code);
    out += ",\"message\":";
    appendJSONString(out, response.Error->Message);
    if (response.Error->Data) {
      out += ",\"data\":";
      appendJSON(out, *response.Error->Data);
    }
    out += '}';
  }
  out += '}';
  return out;
}

std::string encodeNotification(std::string_view method, const Json& params) {
  return encodeNotificationText(method, writeJSON(params));
}

std::string encodeNotificationText(std::string_view method, std::string_view paramsJSON) {
  std::string out;
  out.reserve(paramsJSON.size() + method.size() + 48);
  out += "{\"jsonrpc\":\"2.0\",\"method\":";
  appendJSONString(out, method);
  out += ",\"params\":";
  out += paramsJSON;
  out += '}';
  return out;
}

Json paramsObject(const jsonrpcRequest& request) {
  if (request.Params && request.Params->is_object()) return *request.Params;
  return Json::object();
}

jsonrpcResponse resultResponse(const jsonrpcRequest& request, Json result) {
  jsonrpcResponse r;
  r.ID = request.ID;
  r.Result = std::move(result);
  return r;
}

jsonrpcResponse errorResponse(const jsonrpcRequest& request, int code, std::string message,
                              std::optional<Json> data) {
  jsonrpcResponse r;
  r.ID = request.ID;
  r.Error = rpcError{code, std::move(message), std::move(data)};
  return r;
}

}  // namespace corvane
