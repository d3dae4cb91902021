// The service's cookies, given to the bridge in its environment: sent to the service, and
// never written anywhere else.
#include <gtest/gtest.h>

#include "support/bridge_driver.h"
#include "support/service_e2e.h"

namespace corvane {
namespace {

class SecretsE2ETest : public ServiceE2ETest {};

const char* const kTenant = "tenant-SECRET-7f3a";
const char* const kToken = "token-SECRET-91bc";

TEST_F(SecretsE2ETest, SecretsNeverAppearInAnyOutput) {
  ASSERT_TRUE(service.setRules(R"([{"path_suffix":"/stream","status":500,"body":"x"}])").ok());
  BridgeDriver b = bridge({"-log-level", "DEBUG"}, {{"TS_TENANT", kTenant}, {"EI_TOKEN", kToken}});
  std::string id = b.newSession();
  std::string all;
  for (const Json& line :
       b.untilResponse((b.request(1, "session/prompt", promptParams(id, "hi")), 1)))
    all += line.dump();
  all += b.call(2, "session/list", Json::object()).dump();
  b.proc.closeStdin();
  all += b.proc.readToEnd();
  EXPECT_EQ(b.proc.wait(), 0);
  all += b.proc.stderrText();
  EXPECT_EQ(all.find(kTenant), std::string::npos);
  EXPECT_EQ(all.find(kToken), std::string::npos);

  // The cookies did reach the service.
  Expected<Json> seen = service.requests();
  ASSERT_TRUE(seen.ok());
  std::string cookie;
  for (const auto& [name, value] : seen.value()[0]["headers"].items())
    if (name == "Cookie") cookie = value;
  EXPECT_EQ(cookie, std::string("TSTenant=") + kTenant + "; EIToken=" + kToken);

  // -h never shows them either.
  BridgeDriver help({"-h"}, {{"TS_TENANT", kTenant}, {"EI_TOKEN", kToken}});
  EXPECT_EQ(help.wait(), 0);
  EXPECT_EQ(help.stderrText().find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace corvane
