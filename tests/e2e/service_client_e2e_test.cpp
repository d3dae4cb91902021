// The service client through libcurl against the real demo service: what arrives on the wire.
#include <gtest/gtest.h>

#include "service/curl_transport.h"
#include "service/service_client.h"
#include "support/process.h"

namespace corvane {
namespace {

std::string header(const Json& request, const std::string& name) {
  for (const auto& [key, value] : request["headers"].items())
    if (key == name) return value;
  return "<none>";
}

TEST(ServiceClientE2ETest, EnsureThreadProbesThenCreatesWithIdentityAndCookies) {
  DemoService service;
  ASSERT_TRUE(service.started()) << service.startError();
  CurlTransport http(std::chrono::seconds(10));
  // The tenant "ten ant" reaches the Cookie header quoted, and the token loses its ';' and '"', as
  // the header checks below expect.
  ServiceClient client({service.url(), "demo agent", "ten ant", "tok;en\"x"}, http);

  ASSERT_TRUE(client.ensureThread("t/1 ?x").ok());  // unknown: probed, then created
  ASSERT_TRUE(client.ensureThread("t/1 ?x").ok());  // known: probed only

  Expected<Json> seen = service.requests();
  ASSERT_TRUE(seen.ok());
  ASSERT_EQ(seen.value().size(), 3u) << seen.value().dump();
  const Json& probe = seen.value()[0];
  const Json& create = seen.value()[1];
  EXPECT_EQ(probe["method"], "GET");
  // In the path, '/', ' ' and '?' are percent-encoded, and the target ends in an empty query.
  EXPECT_EQ(probe["target"], "/api/v1/thread/t%2F1%20%3Fx/status?");
  EXPECT_EQ(create["method"], "POST");
  // In the query, spaces become '+' while '/' and '?' stay percent-encoded.
  EXPECT_EQ(create["target"], "/api/v1/thread/?graph_name=demo+agent&thread_id=t%2F1+%3Fx");
  for (const Json& r : seen.value()) {
    EXPECT_EQ(header(r, "X-Agent-Name"), "demo agent");
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
    EXPECT_EQ(header(r, "Cookie"), "TSTenant=\"ten ant\"; EIToken=tokenx");
  }
  // The second call for a known thread sends only the probe, so the third request repeats the
  // first target.
  EXPECT_EQ(seen.value()[2]["target"], probe["target"]);
}

TEST(ServiceClientE2ETest, CreateFailureAndRefusedConnection) {
  DemoService service;
  ASSERT_TRUE(service.started()) << service.startError();
  ASSERT_TRUE(
      service.setRules(R"([{"method":"POST","path_suffix":"/thread/","status":500}])").ok());
  CurlTransport http(std::chrono::seconds(10));
  ServiceClient client({service.url(), "a", "", ""}, http);
  Status created = client.ensureThread("x");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().Text, "create thread failed: 500");
  Expected<Json> seen = service.requests();
  ASSERT_TRUE(seen.ok());
  // Empty tenant and token send no Cookie header at all.
  EXPECT_EQ(header(seen.value()[0], "Cookie"), "<none>");

  ServiceClient down({"http://127.0.0.1:1", "a", "", ""}, http);
  Status refused = down.ensureThread("x");
  ASSERT_FALSE(refused.ok());
  // A refused connection carries no HTTP status, unlike the 500 above.
  EXPECT_FALSE(refused.error().HTTP.has_value());
}

}  // namespace
}  // namespace corvane
