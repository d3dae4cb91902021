// The rules both transports share (libcurl's and WinHTTP's). The Windows transport is tried only
// under Wine, so what it takes from here is checked here, on every build.
#include "service/http_transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

TEST(AnswerBodyTest, KeepsA200BodyWholeUpToItsLimit) {
  struct Case {
    const char* name;
    std::vector<size_t> pieces;  // sizes, added in this order
    bool wantFits;               // every piece was taken
    size_t wantBytes;            // what the body holds at the end
  };
  const Case cases[] = {
      {"under the limit", {400, 500}, true, 900},
      {"exactly at the limit", {999, 1}, true, 1000},
      {"one byte over, in the last piece", {600, 401}, false, 600},
      {"one piece over", {1001}, false, 0},
      {"an empty piece at the limit", {1000, 0}, true, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerBody body(1000);
    bool fits = true;
    for (size_t size : c.pieces) fits = fits && body.addWhole(std::string(size, 'x'));
    EXPECT_EQ(fits, c.wantFits);
    EXPECT_EQ(body.take().size(), c.wantBytes);
  }
}

TEST(AnswerBodyTest, RefusesAnAnnouncedLengthOverTheLimit) {
  AnswerBody body(1000);
  EXPECT_TRUE(body.announce(1000));
  EXPECT_FALSE(body.announce(1001));
  EXPECT_FALSE(body.announce(UINT64_MAX));
  EXPECT_EQ(body.limit(), 1000u);
}

// Any other status keeps only the start of its body, whatever the request's limit, and the rest
// is taken and dropped so that the connection can be read to its end.
TEST(AnswerBodyTest, KeepsOnlyTheStartOfAnErrorBody) {
  AnswerBody body(10);
  const std::string a(kMaxErrorBodyBytes - 3, 'a');
  body.addErrorPart(a);
  body.addErrorPart("bcdef");
  body.addErrorPart("ghi");
  EXPECT_EQ(body.take(), a + "bcd");
}

TEST(UnfinishedAnswerTest, OnlyAStreamed200FailsAndOnlyAConnectionsFailureIsALoss) {
  struct Case {
    const char* name;
    int status;
    bool streaming;
    bool limitPassed;
    bool wantFailure;
    bool wantLost;
  };
  const Case cases[] = {
      {"stream, 200, connection failed", 200, true, false, true, true},
      {"stream, 200, time limit", 200, true, true, true, false},
      {"stream, error status", 502, true, false, false, false},
      {"whole body, 200", 200, false, false, false, false},
      {"whole body, 200, time limit", 200, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse response;
    response.StatusCode = c.status;
    response.Body = "first ";
    Expected<HttpResponse> got =
        unfinishedAnswer(response, "connection reset", c.streaming, c.limitPassed);
    if (c.wantFailure) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text, "connection reset");
      EXPECT_EQ(got.error().is(Failure::Kind::ConnectionLost), c.wantLost);
      EXPECT_FALSE(got.error().is(Failure::Kind::Cancelled));
      continue;
    }
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value().StatusCode, c.status);
    EXPECT_EQ(got.value().Body, "first ");
    EXPECT_EQ(got.value().ReadError, "connection reset");
  }
}

TEST(HttpTransportTest, ReadyToSendChecksCancelBeforeHeaders) {
  std::atomic<bool> cancel{true};
  HttpRequest request;
  request.Method = "POST";
  request.Headers = {{"Bad:Name", "x"}};
  request.Cancel = &cancel;
  Status ready = readyToSend(request);
  ASSERT_FALSE(ready.ok());
  EXPECT_TRUE(ready.error().is(Failure::Kind::Cancelled));

  cancel = false;
  ready = readyToSend(request);
  ASSERT_FALSE(ready.ok());
  EXPECT_EQ(ready.error().Text, "invalid header field name");

  request.Headers = {{"Accept", "text/event-stream"}};
  EXPECT_TRUE(readyToSend(request).ok());
  EXPECT_FALSE(maySendAgain(request));
  request.Method = "GET";
  EXPECT_TRUE(maySendAgain(request));
}

}  // namespace
}  // namespace corvane
