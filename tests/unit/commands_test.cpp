/*
 * Runs the session-listing and history-loading commands against a FakeTransport that replays
 * queued answers and records each request, then checks the exit status, standard output and
 * standard error exactly. Each test builds a fresh fake and queues one answer per expected
 * request. It runs the command through listSessions or loadSession so the output lands in string
 * streams, then compares the recorded request or the printed text. The cases cover URL building
 * and escaping, plain and JSON printing, the history limit, and how transport, status and parse
 * failures become a single error line with status 1.
 */
#include "cli/commands.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/fake_transport.h"

namespace corvane {
namespace {

// The separator printed under each heading, 80 dashes and a newline; every expected plain-mode
// output below is built around it.
const std::string kRule = std::string(80, '-') + "\n";

// One command invocation: its return code and everything it wrote to each stream.
struct CommandRun {
  int status;
  std::string out;
  std::string err;
};

// Runs cmdListSessions with fresh string streams so whole outputs can be compared; url and agent
// default for cases that don't inspect the request.
CommandRun listSessions(FakeTransport& fake, bool json, const std::string& url = "http://svc",
                        const std::string& agent = "agent") {
  std::ostringstream out, err;
  int status = cmdListSessions(url, agent, json, fake, out, err);
  return {status, out.str(), err.str()};
}

// Same for cmdLoadSession with the agent fixed to "agent"; the default id "t1" is what the
// expected headings and not-found message spell out.
CommandRun loadSession(FakeTransport& fake, long long limit, bool json,
                       const std::string& url = "http://svc", const std::string& id = "t1") {
  std::ostringstream out, err;
  int status = cmdLoadSession(url, "agent", id, limit, json, fake, out, err);
  return {status, out.str(), err.str()};
}

// EXPECT rather than ASSERT, so a failing run reports all three mismatches at once.
void expectRun(const CommandRun& got, const CommandRun& want) {
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(got.err, want.err);
}

TEST(ListSessionsTest, RequestsTheAgentsThreadsWithoutCredentials) {
  struct Case {
    std::string url;
    std::string agent;
    std::string wantURL;
  };
  // The agent name is form-encoded into the query, so a space becomes + and & becomes %26. A
  // trailing slash on the base URL is kept and yields a double slash, which shows the path is
  // appended without trimming.
  const Case cases[] = {
      {"http://svc", "my agent&co", "http://svc/api/v1/thread/?graph_name=my+agent%26co"},
      {"http://svc/", "a", "http://svc//api/v1/thread/?graph_name=a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantURL);
    FakeTransport fake;
    // {} is an empty thread map, so the command prints the no-sessions line and returns 0.
    fake.answers.push_back(answer(200, "{}"));
    CommandRun got = listSessions(fake, false, c.url, c.agent);
    expectRun(got, {0, "No sessions found for agent '" + c.agent + "'\n", ""});
    // ASSERT so the indexing below never runs on an empty request list.
    ASSERT_EQ(fake.requests.size(), 1u);
    EXPECT_EQ(fake.requests[0].Method, "GET");
    EXPECT_EQ(fake.requests[0].URL, c.wantURL);
    // An empty header map means no credentials or other headers are sent.
    EXPECT_TRUE(fake.requests[0].Headers.empty());
  }
}

TEST(ListSessionsTest, PrintsTheThreadList) {
  struct Case {
    const char* name;
    std::string body;
    CommandRun want;
  };
  const std::string head = "\nSessions for agent 'my agent&co':\n" + kRule;
  // Both {} and null count as no sessions. A graph_name that is not a string, and a null thread,
  // print Graph: N/A, while an empty string prints as empty. A status that is missing or empty
  // prints unknown.
  const Case cases[] = {
      {"empty object", "{}", {0, "No sessions found for agent 'my agent&co'\n", ""}},
      {"null", " null ", {0, "No sessions found for agent 'my agent&co'\n", ""}},
      {"graph without status",
       R"({"t1":{"graph_name":"g"}})",
       {0, head + "  t1\n    Graph: g\n    Status: unknown\n\n", ""}},
      {"graph of the wrong kind, empty graph, null thread",
       R"({"a":{"graph_name":7,"status":"idle"},"b":{"graph_name":"","status":""},"c":null})",
       {0,
        head + "  a\n    Graph: N/A\n    Status: idle\n\n" +
            "  b\n    Graph: \n    Status: unknown\n\n" +
            "  c\n    Graph: N/A\n    Status: unknown\n\n",
        ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransport fake;
    fake.answers.push_back(answer(200, c.body));
    expectRun(listSessions(fake, false, "http://svc", "my agent&co"), c.want);
  }
}

TEST(ListSessionsTest, ReportsFailuresOnStandardError) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    bool json;
    std::string wantErrPrefix;
  };
  // The status text differs from the body so the cases can show that the error quotes the status
  // line and not the body.
  FakeAnswer refused = noAnswer("connection refused");
  FakeAnswer teapot = answer(500, "secret detail");
  teapot.StatusText = "500 Kaputt";
  // A 500 fails even in JSON mode instead of printing the body. A body that is not JSON, is empty,
  // is a list, or holds a thread that is a string all fail parsing; only the prefix is fixed
  // because parser detail follows it.
  const Case cases[] = {
      {"no answer", refused, false, "Error: Failed to fetch sessions: connection refused\n"},
      {"status text, not body", teapot, false, "Error: Failed to fetch sessions: 500 Kaputt\n"},
      {"status wins in json mode too", teapot, true,
       "Error: Failed to fetch sessions: 500 Kaputt\n"},
      {"not json", answer(200, "<html>"), false, "Error: Failed to parse response: "},
      {"empty body", answer(200, ""), false, "Error: Failed to parse response: "},
      {"a list", answer(200, "[{}]"), false, "Error: Failed to parse response: "},
      {"a thread that is text", answer(200, R"({"t1":"x"})"), false,
       "Error: Failed to parse response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransport fake;
    fake.answers.push_back(c.answer);
    CommandRun got = listSessions(fake, c.json);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err.substr(0, c.wantErrPrefix.size()), c.wantErrPrefix);
    // The first newline being the last character means the error is exactly one line.
    EXPECT_EQ(got.err.find('\n'), got.err.size() - 1) << "one line: " << got.err;
    // The response body must never appear in the error.
    EXPECT_EQ(got.err.find("secret"), std::string::npos);
  }
}

TEST(CommandsTest, JsonModePrintsTheBodyReindented) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"members in the order sent", R"({"b":{"x":1.50},"a":[]})",
       "{\n  \"b\": {\n    \"x\": 1.50\n  },\n  \"a\": []\n}\n"},
      {"a list", "[1,\"<\"]", "[\n  1,\n  \"\\u003c\"\n]\n"},
      {"not json", "oops", "null\n"},
      {"empty", "", "null\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransport fake;
    fake.answers.push_back(answer(200, c.body));
    expectRun(listSessions(fake, true), {0, c.want, ""});
    // Queued on the same fake for the second command; even with limit 1 the body prints whole.
    fake.answers.push_back(answer(200, c.body));
    expectRun(loadSession(fake, 1, true), {0, c.want, ""});
  }
}

TEST(LoadSessionTest, RequestsTheEscapedThreadHistory) {
  struct Case {
    std::string url;
    std::string id;
    std::string wantURL;
  };
  // The id is percent-escaped as a single path segment: / becomes %2F, a space %20, and both dots
  // of .. are escaped so it is not left as a path step.
  const Case cases[] = {
      {"http://svc", "t1", "http://svc/api/v1/thread/t1/history"},
      {"http://svc/", "a/b c", "http://svc//api/v1/thread/a%2Fb%20c/history"},
      {"http://svc", "..", "http://svc/api/v1/thread/%2E%2E/history"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantURL);
    FakeTransport fake;
    fake.answers.push_back(answer(200, "{}"));
    // Limit 0 and an empty body; only the request is checked here.
    EXPECT_EQ(loadSession(fake, 0, false, c.url, c.id).status, 0);
    ASSERT_EQ(fake.requests.size(), 1u);
    EXPECT_EQ(fake.requests[0].Method, "GET");
    EXPECT_EQ(fake.requests[0].URL, c.wantURL);
    EXPECT_TRUE(fake.requests[0].Headers.empty());
  }
}

TEST(LoadSessionTest, PrintsTheHistory) {
  const std::string head = "\nSession: t1\nGraph: g\nMessages: 4\n" + kRule;
  const std::string long500(500, 'x');
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // Labels come from type: human, ai and tool get their own lines, tool adds its name in
  // parentheses, and any other or missing type prints the raw type after a fallback mark. Content
  // is cut after 500 bytes with a suffix, while exactly 500 stays whole. In the
  // cut-inside-a-character case, 499 x's plus the two-byte é is 501 bytes, so only é's first byte
  // 0xC3 survives. Only the first content line is indented. Messages: comes from total rather than
  // the list length. Keys are case-sensitive, wrong kinds fall back to defaults, and a body that
  // is not JSON still prints the heading.
  const Case cases[] = {
      {"every label",
       R"({"graph_name":"g","total":4,"messages":[)"
       R"({"type":"human","content":"hi"},{"type":"ai","content":"hello"},)"
       R"({"type":"tool","name":"search","content":"found"},{"type":"system","content":"s"}]})",
       head + "\n\U0001F464 User:\n  hi\n\n\n\U0001F916 AI:\n  hello\n\n" +
           "\n\U0001F527 Tool (search):\n  found\n\n\n\u2753 system:\n  s\n\n"},
      {"missing parts",
       R"({"graph_name":"g","total":4,"messages":[{"type":"tool"},{"content":"c"},"odd",null]})",
       head +
           "\n\U0001F527 Tool ():\n  \n\n\n\u2753 :\n  c\n\n\n\u2753 :\n  \n\n\n\u2753 :\n  \n\n"},
      {"content cut at 500 bytes",
       R"({"graph_name":"g","total":4,"messages":[{"type":"ai","content":")" + long500 +
           R"("},{"type":"ai","content":")" + long500 + R"(é"}]})",
       head + "\n\U0001F916 AI:\n  " + long500 + "\n\n\n\U0001F916 AI:\n  " + long500 +
           "... (truncated)\n\n"},
      {"cut inside a character",
       R"({"graph_name":"g","total":4,"messages":[{"type":"ai","content":")" + long500.substr(1) +
           R"(é"}]})",
       head + "\n\U0001F916 AI:\n  " + long500.substr(1) + "\xc3... (truncated)\n\n"},
      {"several lines",
       R"({"graph_name":"g","total":4,"messages":[{"type":"ai","content":"a\nb"}]})",
       head + "\n\U0001F916 AI:\n  a\nb\n\n"},
      {"no messages", R"({"graph_name":"g","total":4,"messages":[]})", head + "  (no messages)\n"},
      {"no total", R"({"messages":[{"type":"ai","content":"x"}]})",
       "\nSession: t1\nGraph: \nMessages: 0\n" + kRule + "\n\U0001F916 AI:\n  x\n\n"},
      {"keys in another case, wrong kinds",
       R"({"Graph_Name":"g","total":"4","messages":{"type":"ai"}})",
       "\nSession: t1\nGraph: g\nMessages: 0\n" + kRule + "  (no messages)\n"},
      {"not json", "<html>", "\nSession: t1\nGraph: \nMessages: 0\n" + kRule + "  (no messages)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransport fake;
    fake.answers.push_back(answer(200, c.body));
    // Limit 0 shows every message.
    expectRun(loadSession(fake, 0, false), {0, c.want, ""});
  }
}

TEST(LoadSessionTest, LimitKeepsTheMostRecentMessages) {
  const std::string body =
      R"({"graph_name":"g","total":3,"messages":[)"
      R"({"type":"human","content":"one"},{"type":"ai","content":"two"},{"type":"ai","content":"three"}]})";
  const std::string head = "\nSession: t1\nGraph: g\nMessages: 3\n" + kRule;
  const std::string one = "\n\U0001F464 User:\n  one\n\n";
  const std::string two = "\n\U0001F916 AI:\n  two\n\n";
  const std::string three = "\n\U0001F916 AI:\n  three\n\n";
  struct Case {
    long long limit;
    std::string want;
  };
  // A positive limit below the count keeps the last limit messages and prints a note; a limit at
  // or above the count, zero or negative prints all with no note. For example, limit 2 of 3 drops
  // "one" and prints "two" then "three".
  const Case cases[] = {
      {1, head + "  (showing the last 1 of 3 messages; use -limit 0 to show all)\n" + three},
      {2, head + "  (showing the last 2 of 3 messages; use -limit 0 to show all)\n" + two + three},
      {3, head + one + two + three},
      {50, head + one + two + three},
      {0, head + one + two + three},
      {-5, head + one + two + three},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    FakeTransport fake;
    fake.answers.push_back(answer(200, body));
    expectRun(loadSession(fake, c.limit, false), {0, c.want, ""});
  }
}

TEST(LoadSessionTest, ReportsFailuresOnStandardError) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    bool json;
    std::string wantErr;
  };
  FakeAnswer unavailable = answer(503, "{\"detail\":\"secret\"}");
  // A transport failure reports a connect error, and 404 reports not found, naming the id. Any
  // other non-200 status, 201 included, reports the status line and never the body, and JSON mode
  // doesn't change this. Standard output stays empty in every case.
  const Case cases[] = {
      {"no answer", noAnswer("Timeout was reached"), false,
       "Error: Failed to connect to service: Timeout was reached\n"},
      {"not found", answer(404, "{}"), false, "Error: Session 't1' not found\n"},
      {"not found in json mode", answer(404, "{}"), true, "Error: Session 't1' not found\n"},
      {"other status", unavailable, false,
       "Error: Failed to load session: 503 Service Unavailable\n"},
      {"other status in json mode", unavailable, true,
       "Error: Failed to load session: 503 Service Unavailable\n"},
      {"created is no history", answer(201, "{}"), false,
       "Error: Failed to load session: 201 Created\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransport fake;
    fake.answers.push_back(c.answer);
    expectRun(loadSession(fake, 50, c.json), {1, "", c.wantErr});
  }
}

// A read error after the body was delivered doesn't fail the command: the bytes received are
// parsed and printed, and the exit status is 0.
TEST(LoadSessionTest, UsesTheBodyReadSoFar) {
  FakeTransport fake;
  FakeAnswer cut =
      answer(200, R"({"graph_name":"g","total":1,"messages":[{"type":"ai","content":"x"}]})");
  cut.ReadError = fail("connection reset");
  fake.answers.push_back(cut);
  CommandRun got = loadSession(fake, 0, false);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out,
            "\nSession: t1\nGraph: g\nMessages: 1\n" + kRule + "\n\U0001F916 AI:\n  x\n\n");
}

}  // namespace
}  // namespace corvane
