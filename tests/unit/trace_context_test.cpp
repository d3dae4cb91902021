/*
 * Tests the W3C Trace Context and baggage checks that decide which tracing values in a request's
 * _meta object go out as HTTP headers. validTraceparent, validTracestate and validBaggage are each
 * fed well-formed and malformed strings. traceHeaders is then checked to pass on only what these
 * accept, and to take tracestate only alongside a valid traceparent.
 */
#include "service/trace_context.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// A well-formed traceparent is a version, a 32-digit hex trace ID, a 16-digit hex parent ID and
// flags, joined by dashes. That makes 2+1+32+1+16+1+2 = 55 bytes, so substr(0, 54) below cuts its
// last character.
const std::string kParent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

TEST(TraceContextTest, TraceparentForm) {
  struct Case {
    std::string value;
    bool valid;
  };
  // The rejected cases are a version of ff, an all-zero trace or parent ID, upper-case hex, a
  // 31-digit trace ID, underscores for dashes, a value cut short, and a value followed by CR LF
  // and a further header line.
  const Case cases[] = {
      {kParent, true},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", true},
      // A later version may carry more fields after a dash; version 00 may not.
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra", true},
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01x", false},
      {kParent + "-extra", false},
      {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01", false},
      {"00_4bf92f3577b34da6a3ce929d0e0e4736_00f067aa0ba902b7_01", false},
      {kParent.substr(0, 54), false},
      {kParent + "\r\nX-Injected: 1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(validTraceparent(c.value), c.valid);
  }
}

TEST(TraceContextTest, TracestateAndBaggageForms) {
  struct Case {
    std::string value;
    bool tracestate, baggage;
  };
  // Each value is checked against both grammars at once. The two columns show where they part:
  // tracestate wants lower-case keys, each key once, at most 512 bytes and 32 members, while
  // baggage allows properties after a semicolon and % in keys but no blanks or quotes in values.
  const Case cases[] = {
      {"congo=t61rcWkgMzE", true, true},
      {"rojo=00f067aa0ba902b7, congo=t61rcWkgMzE", true, true},
      {"tenant@vendor=x,,other=y", true, false},  // empty members: allowed in tracestate only
      {"a=1;prop;p2=v", false, true},             // baggage properties
      {"user%20id=alice", false, true},           // % is no tracestate key character
      {"Upper=1", false, true},                   // tracestate keys are lower case
      {"a=1,a=2", false, true},                   // a tracestate key once
      {"a=has space", true, false},               // blanks inside: tracestate values only
      {"novalue", false, false},
      {"a=1\nb=2", false, false},
      {"a=\"q\"", true, false},
      // Two members of 256 and 255 bytes: 512 in all, the most a tracestate may have.
      {"a=" + std::string(254, 'v') + ",b=" + std::string(253, 'v'), true, true},
      {"a=" + std::string(254, 'v') + ",b=" + std::string(254, 'v'), false, true},
      {std::string(257, 'k') + "=v", false, true},  // a tracestate key of at most 256
      {"k=" + std::string(kMaxBaggageBytes - 1, 'v'), false, false},
  };
  // The longest accepted tracestate is 2+254 bytes plus 1+2+253 bytes, 512 in all; one more v
  // makes 513 and fails. The last case's value is one byte under kMaxBaggageBytes, but "k=" adds
  // two, so the whole goes over.
  for (const Case& c : cases) {
    // Only the first 40 characters name the case, since some values are hundreds of bytes long.
    SCOPED_TRACE(c.value.substr(0, 40));
    EXPECT_EQ(validTracestate(c.value), c.tracestate);
    EXPECT_EQ(validBaggage(c.value), c.baggage);
  }
  // Thirty-three short members, k0=v through k32=v, exceed tracestate's limit of 32 members
  // although their total length is small.
  std::string members;
  for (int i = 0; i < 33; ++i)
    members += (i ? "," : "") + std::string("k") + std::to_string(i) + "=v";
  EXPECT_FALSE(validTracestate(members)) << "more than 32 members";
}

TEST(TraceContextTest, HeadersTakeOnlyWhatIsWellFormed) {
  struct Case {
    const char* name;
    Json meta;
    HttpHeaders want;
  };
  // Only strings under _meta are considered. A non-string or malformed value is dropped, and so is
  // a tracestate whose traceparent failed, while baggage is judged on its own; other keys such as
  // requestId never become headers.
  const Case cases[] = {
      {"all three",
       {{"traceparent", kParent}, {"tracestate", "congo=t61"}, {"baggage", "user=alice"}},
       {{"traceparent", kParent}, {"tracestate", "congo=t61"}, {"baggage", "user=alice"}}},
      {"no tracestate without a valid traceparent, baggage on its own",
       {{"traceparent", "00-bad"}, {"tracestate", "congo=t61"}, {"baggage", "user=alice"}},
       {{"baggage", "user=alice"}}},
      {"malformed tracestate and baggage left out",
       {{"traceparent", kParent}, {"tracestate", "Bad Key=1"}, {"baggage", "x\r\ny=1"}},
       {{"traceparent", kParent}}},
      {"values that are no strings, other keys",
       {{"traceparent", 5}, {"baggage", Json::array()}, {"requestId", "r1"}},
       {}},
      {"_meta that is no object", Json("00-x"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's meta sits beside a sessionId, as in a prompt's params.
    EXPECT_EQ(traceHeaders(Json{{"sessionId", "s"}, {"_meta", c.meta}}), c.want);
  }
  // A traceparent at the top level, outside _meta, yields no header; a null argument yields none
  // either.
  EXPECT_EQ(traceHeaders(Json{{"traceparent", kParent}}), HttpHeaders{}) << "only under _meta";
  EXPECT_EQ(traceHeaders(Json(nullptr)), HttpHeaders{});
}

}  // namespace
}  // namespace corvane
