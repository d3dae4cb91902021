// trace_context.h: the W3C trace context that an editor attaches to a request (its _meta keys
// traceparent, tracestate and baggage), checked and turned into the headers that carry it on to
// the service, so that one user action can be followed from the editor into the agent's run.
#pragma once

#include <string_view>

#include "base/gojson.h"
#include "service/http_transport.h"

namespace corvane {

// The longest tracestate and baggage values passed on: the sizes the W3C texts ask a
// propagator to support (512 bytes of tracestate; 8192 bytes of baggage).
constexpr size_t kMaxTraceStateBytes = 512;
constexpr size_t kMaxBaggageBytes = 8192;

// version "-" trace-id "-" parent-id "-" trace-flags in lower-case hex (00-<32>-<16>-<2>); a
// later version may add fields after a further "-". Version ff and all-zero ids are invalid.
bool validTraceparent(std::string_view value);
// Comma-separated key=value members (at most 32), keys and values as the W3C text allows them.
bool validTracestate(std::string_view value);
// Comma-separated key=value members with optional ;properties, in printable ASCII.
bool validBaggage(std::string_view value);

// The headers for params._meta of a request: traceparent when valid, tracestate only beside a
// valid traceparent, baggage when valid on its own. A value that is missing, not a string or
// malformed is left out; nothing else of _meta is passed on.
HttpHeaders traceHeaders(const Json& params);

}  // namespace corvane
