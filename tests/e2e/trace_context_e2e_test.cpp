// The trace context that an editor puts in a request's _meta, carried to the service.
#include <gtest/gtest.h>

#include "support/bridge_driver.h"
#include "support/service_e2e.h"

namespace corvane {
namespace {

class TraceContextE2ETest : public ServiceE2ETest {};

// The trace headers of each request the service saw, as "path name=value ..." lines.
std::vector<std::string> traceSeen(DemoService& service) {
  Expected<Json> seen = service.requests();
  EXPECT_TRUE(seen.ok());
  std::vector<std::string> lines;
  if (!seen.ok()) return lines;
  for (const Json& r : seen.value()) {
    std::string line = r["method"].get<std::string>() + " " + r["path"].get<std::string>();
    for (const char* name : {"traceparent", "tracestate", "baggage"}) {
      if (r["headers"].contains(name))
        line += std::string(" ") + name + "=" + r["headers"][name].get<std::string>();
    }
    lines.push_back(line);
  }
  return lines;
}

// An operator follows one action of the editor into the service: the trace context in a
// request's _meta goes with every service request that request causes, a prompt's (status
// probe, thread creation, stream or run) and a load's, and only what is well formed goes.
TEST_F(TraceContextE2ETest, TraceContextGoesWithEveryServiceRequestItsRequestCauses) {
  const std::string parent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  const Json meta{{"traceparent", parent}, {"tracestate", "congo=t61"}, {"baggage", "user=al"}};
  const std::string all = " traceparent=" + parent + " tracestate=congo=t61 baggage=user=al";
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "streaming" : "blocking");
    ASSERT_TRUE(service.clearRequests().ok());
    BridgeDriver b =
        bridge(stream ? std::vector<std::string>{} : std::vector<std::string>{"-stream=false"});
    Json traced = promptParams("t-" + std::to_string(stream), "hi");
    traced["_meta"] = meta;
    loadThread(b, traced["sessionId"]);  // the thread does not exist yet: nothing to replay
    EXPECT_EQ(b.untilResponse((b.request(1, "session/prompt", traced), 1)).back()["result"],
              Json({{"stopReason", "end_turn"}}));
    const std::string thread = "/api/v1/thread/" + traced["sessionId"].get<std::string>();
    EXPECT_EQ(
        traceSeen(service),
        (std::vector<std::string>{"GET " + thread + "/history",  // the load sent no _meta
                                  "GET " + thread + "/status" + all, "POST /api/v1/thread/" + all,
                                  "POST " + thread + (stream ? "/stream" : "/run") + all}));
  }

  ASSERT_TRUE(service.clearRequests().ok());
  BridgeDriver b = bridge();
  Json load{{"sessionId", "t-load"}, {"cwd", "/work"}, {"_meta", meta}};
  EXPECT_EQ(b.call(1, "session/load", load)["result"], Json::object());
  // A malformed traceparent takes its tracestate with it; the baggage stands on its own.
  load["sessionId"] = "t-bad";
  load["_meta"]["traceparent"] = parent.substr(0, 54) + "\r\nX-Injected: 1";
  EXPECT_EQ(b.call(2, "session/load", load)["result"], Json::object());
  Json list{{"cwd", "/work"}, {"_meta", meta}};
  EXPECT_TRUE(b.call(3, "session/list", list)["result"].contains("sessions"));
  EXPECT_EQ(traceSeen(service), (std::vector<std::string>{
                                    "GET /api/v1/thread/t-load/history" + all,
                                    "GET /api/v1/thread/t-bad/history baggage=user=al",
                                    "GET /api/v1/thread/" + all,
                                }));
}

}  // namespace
}  // namespace corvane
