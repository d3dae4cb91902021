#include "service/service_client.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "platform/log.h"
#include "support/fake_transport.h"

namespace corvane {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(ServiceClientTest, EncodesQueryValuesAndPathSegments) {
  struct Case {
    std::string in;
    std::string form;
    std::string segment;
  };
  const Case cases[] = {
      {"abc-XYZ_09.~", "abc-XYZ_09.~", "abc-XYZ_09.~"},
      {"a b", "a+b", "a%20b"},
      {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},
      {"100%;x,y", "100%25%3Bx%2Cy", "100%25%3Bx%2Cy"},
      {"$&+=:@", "%24%26%2B%3D%3A%40", "$&+=:@"},
      {"\xc3\xa9\n", "%C3%A9%0A", "%C3%A9%0A"},
      {".", ".", "%2E"},
      {"..", "..", "%2E%2E"},
      {"...", "...", "..."},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(formEncode(c.in), c.form);
    EXPECT_EQ(escapePathSegment(c.in), c.segment);
  }
  EXPECT_EQ(threadPath("a/b?c", "/status"), "/api/v1/thread/a%2Fb%3Fc/status");
  EXPECT_EQ(threadPath("..", "/history"), "/api/v1/thread/%2E%2E/history");
}

TEST(ServiceClientTest, EncodesQueryKeysInByteOrder) {
  struct Case {
    Query query;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"thread_id", {"t 1"}}, {"graph_name", {"g&h"}}}, "graph_name=g%26h&thread_id=t+1"},
      {{{"b", {"1", "2"}}, {"B", {"x"}}, {"a", {}}}, "B=x&b=1&b=2"},
      {{{"k y", {""}}}, "k+y="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(encodeQuery(c.query), c.want);
  }
}

TEST(ServiceClientTest, BuildsTheCookieHeader) {
  struct Case {
    const char* name;
    std::string tsTenant;
    std::string eiToken;
    std::string want;
  };
  const Case cases[] = {
      {"both", "t1", "tok", "TSTenant=t1; EIToken=tok"},
      {"only the token", "", "tok", "EIToken=tok"},
      {"only the tenant", "t1", "", "TSTenant=t1"},
      {"neither", "", "", ""},
      {"space is quoted", "a b", "x", "TSTenant=\"a b\"; EIToken=x"},
      {"comma is quoted", "t", "a,b", "TSTenant=t; EIToken=\"a,b\""},
      {"separators and controls dropped", "a;b\"c\\d\r\n\te", "x\x7f\xc3\xa9y",
       "TSTenant=abcde; EIToken=xy"},
      {"nothing left still names the cookie", ";", "", "TSTenant="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cookieHeader(c.tsTenant, c.eiToken), c.want);
  }
}

TEST(ServiceClientTest, RequestsCarryIdentityAndCredentials) {
  FakeTransport fake;
  ServiceClient client({"http://svc:8080/base", "my agent", "ten", "tok", "question"}, fake);
  ASSERT_TRUE(client.threadStatus("t").ok());
  ASSERT_TRUE(client.history("t").ok());
  ASSERT_TRUE(client.listThreads().ok());
  ASSERT_EQ(fake.requests.size(), 3u);
  EXPECT_EQ(fake.requests[0].URL, "http://svc:8080/base/api/v1/thread/t/status?");
  EXPECT_EQ(fake.requests[1].URL,
            "http://svc:8080/base/api/v1/thread/t/history"
            "?include_node_history=true&user_input_field=question");
  EXPECT_EQ(fake.requests[2].URL,
            "http://svc:8080/base/api/v1/thread/?graph_name=my+agent&user_input_field=question");
  for (const HttpRequest& r : fake.requests) EXPECT_EQ(r.Method, "GET");
  const Headers want = {{"X-Agent-Name", "my agent"},
                        {"Content-Type", "application/json"},
                        {"Cookie", "TSTenant=ten; EIToken=tok"}};
  for (const HttpRequest& r : fake.requests) EXPECT_EQ(r.Headers, want);

  // Without credentials: no Cookie header at all; the agent header goes out even when empty.
  // A run's trace context follows the bridge's own headers, its Accept comes last.
  ServiceClient bare({"http://svc", "", "", ""}, fake);
  ASSERT_TRUE(bare.run("t", Json::object(), {nullptr, {{"traceparent", "tp"}}}).ok());
  const HttpRequest& r = fake.requests.back();
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.URL, "http://svc/api/v1/thread/t/run");
  EXPECT_EQ(r.Headers, (Headers{{"X-Agent-Name", ""},
                                {"Content-Type", "application/json"},
                                {"traceparent", "tp"},
                                {"Accept", "application/json"}}));
  EXPECT_EQ(r.Body, "{}");

  // The terminal commands' requests carry none of the bridge's headers.
  ServiceClient terminal({"http://svc", "my agent", "ten", "tok"}, fake);
  ASSERT_TRUE(terminal.listThreadsForTerminal().ok());
  EXPECT_EQ(fake.requests.back().URL, "http://svc/api/v1/thread/?graph_name=my+agent");
  ASSERT_TRUE(terminal.historyForTerminal("a/b").ok());
  EXPECT_EQ(fake.requests.back().URL, "http://svc/api/v1/thread/a%2Fb/history");
  EXPECT_TRUE(fake.requests.back().Headers.empty());
}

TEST(ServiceClientTest, EnsureThreadProbesThenCreates) {
  struct Case {
    const char* name;
    std::string threadID;
    std::vector<FakeAnswer> answers;
    std::string wantError;  // "" for success
    std::vector<std::string> wantRequests;
    bool wantLog;
  };
  const std::string base = "http://svc/api/v1/thread/";
  const std::string create = "POST " + base + "?graph_name=agent+one&thread_id=";
  const Case cases[] = {
      {"thread exists", "t1", {answer(200, "{}")}, "", {"GET " + base + "t1/status?"}, false},
      {"missing thread created",
       "t1",
       {answer(404, ""), answer(201, "")},
       "",
       {"GET " + base + "t1/status?", create + "t1"},
       true},
      {"probe error still creates",
       "t1",
       {answer(500, "boom"), answer(200, "")},
       "",
       {"GET " + base + "t1/status?", create + "t1"},
       true},
      {"created meanwhile",
       "t1",
       {answer(404, ""), answer(409, "exists")},
       "",
       {"GET " + base + "t1/status?", create + "t1"},
       true},
      {"create refused",
       "t1",
       {answer(404, ""), answer(500, "")},
       "create thread failed: 500",
       {"GET " + base + "t1/status?", create + "t1"},
       false},
      {"create answered 204",
       "t1",
       {answer(404, ""), answer(204, "")},
       "create thread failed: 204",
       {"GET " + base + "t1/status?", create + "t1"},
       false},
      {"no service",
       "t1",
       {noAnswer("connection refused"), noAnswer("connection refused again")},
       "connection refused again",
       {"GET " + base + "t1/status?", create + "t1"},
       false},
      {"id with separators",
       "a/b?c",
       {answer(404, ""), answer(201, "")},
       "",
       {"GET " + base + "a%2Fb%3Fc/status?", create + "a%2Fb%3Fc"},
       true},
      {"dot-dot id", "..", {answer(200, "")}, "", {"GET " + base + "%2E%2E/status?"}, false},
      {"id with a space",
       "x y",
       {answer(404, ""), answer(201, "")},
       "",
       {"GET " + base + "x%20y/status?", create + "x+y"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream log;
    configureLogging("INFO", log);
    FakeTransport fake;
    fake.answers.assign(c.answers.begin(), c.answers.end());
    ServiceClient client({"http://svc", "agent one", "", "tok"}, fake);
    std::atomic<bool> cancel{false};
    Status got = client.ensureThread(c.threadID, {&cancel});
    configureLogging("INFO", std::cerr);

    EXPECT_EQ(got.ok() ? "" : got.error().Text, c.wantError);
    std::vector<std::string> seen;
    for (const HttpRequest& r : fake.requests) {
      seen.push_back(r.Method + " " + r.URL);
      EXPECT_EQ(r.Cancel, &cancel);
      EXPECT_EQ(r.Body, "");
      EXPECT_EQ(r.Headers, (Headers{{"X-Agent-Name", "agent one"},
                                    {"Content-Type", "application/json"},
                                    {"Cookie", "EIToken=tok"}}));
    }
    EXPECT_EQ(seen, c.wantRequests);
    const std::string logLine = "Created thread " + c.threadID + " for agent agent one";
    EXPECT_EQ(log.str().find(logLine) != std::string::npos, c.wantLog) << log.str();
  }
}

TEST(ServiceClientTest, EnsureThreadStopsAtACancelledProbe) {
  FakeTransport fake;
  Failure cancelled = fail("cancelled");
  cancelled.What = Failure::Kind::Cancelled;
  FakeAnswer probe;
  probe.Error = cancelled;
  fake.answers.push_back(probe);
  ServiceClient client({"http://svc", "a", "", ""}, fake);
  Status got = client.ensureThread("t1");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is(Failure::Kind::Cancelled));
  EXPECT_EQ(fake.requests.size(), 1u);
}

}  // namespace
}  // namespace corvane
