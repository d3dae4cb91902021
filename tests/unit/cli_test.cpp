/*
 * Tests of parseInvocation and usageText, the step that turns a program name, its arguments and
 * its environment into an Invocation. Each case goes through run(), which feeds arguments and a
 * fake environment map, captures the text written to stdout and stderr, and then checks the
 * Invocation's fields alongside that text. The tests pin three outcomes: Done with status 0 after
 * usage or help, Done with status 2 after a flag parse error, and Done with status 1 after a
 * failed startup check. When Done is false, the caller goes on to run the chosen RunMode with the
 * parsed settings.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace corvane {
namespace {

using Env = std::map<std::string, std::string>;

// The Invocation from one parse, with everything it wrote to out and to err, so a case can check
// both streams.
struct Outcome {
  Invocation inv;
  std::string out, err;
};

// The program name defaults to "corvane-acp" because the -h listings below name the main flag set
// after it.
Outcome run(const std::vector<std::string>& args, const Env& env = {},
            const std::string& program = "corvane-acp") {
  std::ostringstream out, err;
  // Names missing from env give nullptr, while a variable set to "" gives an empty string, so
  // cases can tell unset from empty. The returned pointers stay valid because env outlives the
  // parseInvocation call.
  EnvLookup lookup = [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  Outcome r;
  r.inv = parseInvocation(program, args, lookup, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// The main set's -h listing sorts flags by name and shows the built-in defaults. -stream takes no
// value and shows "(default true)".
const std::string kMainListing =
    "Usage of corvane-acp:\n"
    "  -agent-name string\n"
    "    \tAgent (graph_name) to proxy\n"
    "  -agent-version string\n"
    "    \tAgent version string (default \"0.1.0\")\n"
    "  -ei-token string\n"
    "    \tEIToken auth cookie\n"
    "  -extra-inputs string\n"
    "    \tDefault inputs as JSON (default \"{}\")\n"
    "  -log-level string\n"
    "    \tLog level (DEBUG, INFO, WARNING, ERROR) (default \"INFO\")\n"
    "  -service-url string\n"
    "    \tBase URL of the Corvane service (default \"http://127.0.0.1:8080\")\n"
    "  -stream\n"
    "    \tUse streaming (SSE) or non-streaming (blocking /run) mode (default true)\n"
    "  -ts-tenant string\n"
    "    \tTSTenant auth cookie\n"
    "  -user-input-field string\n"
    "    \tField name for user input (default \"user_input\")\n"
    "  -version\n"
    "    \tPrint the version, the platform and the HTTP library, then exit\n";

const std::string kListSessionsListing =
    "Usage of list-sessions:\n"
    "  -json\n"
    "    \tOutput in JSON format\n";

const std::string kLoadSessionListing =
    "Usage of load-session:\n"
    "  -json\n"
    "    \tOutput in JSON format\n"
    "  -limit int\n"
    "    \tMax messages to display (default 50)\n";

// The bare usage text differs from the -h listing: it goes to stdout, keeps its own flag order and
// lists each variable.
TEST(CliTest, NoArgumentsPrintsUsageEvenWithEnvironment) {
  const std::string want =
      "Corvane ACP Server - ACP protocol bridge for Corvane agents\n"
      "\n"
      "Usage:\n"
      "  corvane-acp [flags]              Start ACP stdio server\n"
      "  corvane-acp list-sessions        List all sessions for an agent\n"
      "  corvane-acp load-session <id>    Load and display session history\n"
      "\n"
      "Flags:\n"
      "  -service-url string\n"
      "    \tBase URL of the Corvane service (default \"http://127.0.0.1:8080\")\n"
      "    \t(env: AGENT_SERVICE_URL)\n"
      "  -agent-name string\n"
      "    \tAgent (graph_name) to proxy (required for server mode)\n"
      "    \t(env: AGENT_NAME)\n"
      "  -ts-tenant string\n"
      "    \tTSTenant auth cookie (env: TS_TENANT)\n"
      "  -ei-token string\n"
      "    \tEIToken auth cookie (env: EI_TOKEN)\n"
      "  -agent-version string\n"
      "    \tAgent version string (default \"0.1.0\")\n"
      "    \t(env: AGENT_VERSION)\n"
      "  -user-input-field string\n"
      "    \tField name for user input (default \"user_input\")\n"
      "    \t(env: USER_INPUT_FIELD)\n"
      "  -extra-inputs string\n"
      "    \tDefault inputs as JSON (default \"{}\")\n"
      "    \t(env: EXTRA_INPUTS)\n"
      "  -log-level string\n"
      "    \tLog level: DEBUG, INFO, WARNING, ERROR (default \"INFO\")\n"
      "    \t(env: ACP_LOG_LEVEL)\n"
      "  -stream boolean\n"
      "    \tUse streaming (SSE) or non-streaming (blocking /run) mode (default true)\n"
      "    \t(env: ACP_STREAM)\n"
      "  -version\n"
      "    \tPrint the version, the platform and the HTTP library, then exit\n"
      "\n"
      "Examples:\n"
      "  # Start ACP server\n"
      "  corvane-acp -service-url http://127.0.0.1:8080 -agent-name my_agent\n"
      "\n"
      "  # List sessions\n"
      "  corvane-acp list-sessions -agent-name my_agent\n"
      "\n"
      "  # Load session history\n"
      "  corvane-acp load-session -agent-name my_agent <session-id>\n";
  EXPECT_EQ(usageText(), want);

  // The usage text always shows the built-in defaults and the fixed program name.
  Outcome r = run({}, {{"AGENT_NAME", "my_agent"}, {"AGENT_SERVICE_URL", "http://elsewhere"}},
                  "/opt/bin/other-name");
  // Even with AGENT_NAME set and a different program path, no arguments means usage and exit 0
  // with nothing on err.
  EXPECT_TRUE(r.inv.Done);
  EXPECT_EQ(r.inv.ExitStatus, 0);
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");
}

// Help goes to err rather than out and exits 0. The listing is that of the set being parsed when
// -h or --help appears. In the third case, "-agent-name a" is taken by the main set, and --help
// after "load-session" shows that command's set.
TEST(CliTest, HelpPrintsListingOfItsSet) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"-h"}, kMainListing},
      {{"list-sessions", "-h"}, kListSessionsListing},
      {{"-agent-name", "a", "load-session", "--help"}, kLoadSessionListing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome r = run(c.args);
    EXPECT_TRUE(r.inv.Done);
    EXPECT_EQ(r.inv.ExitStatus, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.want);
  }
  // The main set is named after the program exactly as started, path included.
  Outcome r = run({"-h"}, {}, "/usr/local/bin/corvane-acp");
  // Only the first line, up to the first newline, is compared, because that is where the program
  // name appears.
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Usage of /usr/local/bin/corvane-acp:");
}

// Set variables become the shown defaults, for example AGENT_NAME=bot gives (default "bot") and
// the quotes in the URL come out escaped. ACP_STREAM=TRUE makes the stream default false, so
// -stream shows no default at all.
TEST(CliTest, ListingShowsEnvironmentDefaultsButNeverCookies) {
  Outcome r = run({"-h"}, {{"AGENT_NAME", "bot"},
                           {"TS_TENANT", "tenant-secret"},
                           {"EI_TOKEN", "token-secret"},
                           {"ACP_STREAM", "TRUE"},
                           {"AGENT_SERVICE_URL", "https://svc.example/\"x\""},
                           {"ACP_LOG_LEVEL", "debug"}});
  const std::string want =
      "Usage of corvane-acp:\n"
      "  -agent-name string\n"
      "    \tAgent (graph_name) to proxy (default \"bot\")\n"
      "  -agent-version string\n"
      "    \tAgent version string (default \"0.1.0\")\n"
      "  -ei-token string\n"
      "    \tEIToken auth cookie\n"
      "  -extra-inputs string\n"
      "    \tDefault inputs as JSON (default \"{}\")\n"
      "  -log-level string\n"
      "    \tLog level (DEBUG, INFO, WARNING, ERROR) (default \"debug\")\n"
      "  -service-url string\n"
      "    \tBase URL of the Corvane service (default \"https://svc.example/\\\"x\\\"\")\n"
      "  -stream\n"
      "    \tUse streaming (SSE) or non-streaming (blocking /run) mode\n"
      "  -ts-tenant string\n"
      "    \tTSTenant auth cookie\n"
      "  -user-input-field string\n"
      "    \tField name for user input (default \"user_input\")\n"
      "  -version\n"
      "    \tPrint the version, the platform and the HTTP library, then exit\n";
  EXPECT_EQ(r.err, want);
  // Neither cookie value appears anywhere in the listing, even though both variables are set.
  EXPECT_EQ(r.err.find("secret"), std::string::npos);

  // The same holds for the listing that follows a parse error.
  r = run({"-bogus"}, {{"TS_TENANT", "tenant-secret"}, {"EI_TOKEN", "token-secret"}});
  EXPECT_EQ(r.err.find("secret"), std::string::npos);
}

// Each parse error writes one message line, then the listing of the set that failed, and exits 2
// with nothing on out.
TEST(CliTest, ParserErrorsPrintMessageAndListing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    const std::string& listing;
  };
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus", kMainListing},
      {{"-stream=yes"}, "invalid boolean value \"yes\" for -stream: parse error", kMainListing},
      // The usage text's example puts the flag after the command word, which stops the main set.
      {{"list-sessions", "-agent-name", "my_agent"},
       "flag provided but not defined: -agent-name",
       kListSessionsListing},
      {{"-agent-name", "a", "load-session", "-limit", "abc"},
       "invalid value \"abc\" for flag -limit: parse error",
       kLoadSessionListing},
      // Flag errors come before the checks of missing values.
      {{"load-session", "-x"}, "flag provided but not defined: -x", kLoadSessionListing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome r = run(c.args);
    EXPECT_TRUE(r.inv.Done);
    EXPECT_EQ(r.inv.ExitStatus, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + "\n" + c.listing);
  }
}

// Only the exact command words after the main flags choose a command; any other words there
// are left to server mode, which takes none.
TEST(CliTest, CommandWordsAfterTheMainFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string agentName;
    Mode mode;
  };
  // A "--" ends the main flags, and a command word right after it still chooses its command.
  // "serve" and "List-sessions" are not command words, so they leave Serve mode with the words
  // unused and no error.
  const Case cases[] = {
      {{"-agent-name", "a", "--", "-bogus"}, "a", Mode::Serve},
      {{"-agent-name", "a", "serve", "-bogus"}, "a", Mode::Serve},
      {{"-agent-name", "a", "List-sessions"}, "a", Mode::Serve},
      {{"-agent-name", "a", "--", "list-sessions"}, "a", Mode::ListSessions},
      {{"-agent-name", "my_agent", "list-sessions"}, "my_agent", Mode::ListSessions},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome r = run(c.args);
    EXPECT_FALSE(r.inv.Done) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.inv.agentName, c.agentName);
    EXPECT_EQ(r.inv.RunMode, c.mode);
  }
}

// Each command parses its own flags after its word. -limit defaults to 50 and takes a negative
// value as given. The first free word is the session id, later words are ignored, and "--" lets an
// id begin with a dash. list-sessions here takes its agent name from AGENT_NAME.
TEST(CliTest, CommandsTakeTheirOwnFlags) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    Mode mode;
    bool json;
    long long limit;
    std::string sessionID;
  };
  const Case cases[] = {
      {{"-agent-name", "a", "load-session", "-limit", "5", "-json", "abc", "extra"},
       {},
       Mode::LoadSession,
       true,
       5,
       "abc"},
      {{"-agent-name", "a", "load-session", "--", "-id"}, {}, Mode::LoadSession, false, 50, "-id"},
      {{"-agent-name", "a", "load-session", "-limit=-3", "x"},
       {},
       Mode::LoadSession,
       false,
       -3,
       "x"},
      {{"list-sessions"}, {{"AGENT_NAME", "my_agent"}}, Mode::ListSessions, false, 50, ""},
      {{"list-sessions", "--json", "more"},
       {{"AGENT_NAME", "my_agent"}},
       Mode::ListSessions,
       true,
       50,
       ""},
      // The commands never look at the server's inputs.
      {{"-agent-name", "a", "-extra-inputs", "[1]", "list-sessions"},
       {},
       Mode::ListSessions,
       false,
       50,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome r = run(c.args, c.env);
    EXPECT_FALSE(r.inv.Done) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.inv.RunMode, c.mode);
    EXPECT_EQ(r.inv.jsonOutput, c.json);
    EXPECT_EQ(r.inv.limit, c.limit);
    EXPECT_EQ(r.inv.sessionID, c.sessionID);
    // No case sets AGENT_SERVICE_URL or -service-url, so every case keeps the built-in URL.
    EXPECT_EQ(r.inv.serviceURL, kDefaultServiceURL);
  }
}

// Version mode leaves Done false and writes nothing, so the caller prints the version itself. It
// also skips the agent-name, extra-inputs and session-id checks.
TEST(CliTest, VersionWinsOverEveryStartupCheck) {
  // No agent name, bad extra inputs, a command without its session id: -version still runs.
  const std::vector<std::vector<std::string>> forms = {
      {"-version"},
      {"-version=true", "-extra-inputs", "[1]"},
      {"-version", "load-session"},
  };
  for (const auto& args : forms) {
    Outcome r = run(args);
    EXPECT_FALSE(r.inv.Done);
    EXPECT_EQ(r.inv.RunMode, Mode::Version);
    EXPECT_EQ(r.out + r.err, "");
  }
  // An explicit -version=false is no version request, so the named agent makes this Serve.
  EXPECT_EQ(run({"-version=false", "-agent-name", "a"}).inv.RunMode, Mode::Serve);
  // After a command word it is no main flag.
  EXPECT_EQ(run({"list-sessions", "-version"}).inv.ExitStatus, 2);
}

// Startup checks run after flag parsing and exit 1 with one line on err. In the second case an
// explicit empty -agent-name overrides AGENT_NAME=x, so the name is still missing. Server mode's
// message mentions AGENT_NAME, while the commands' messages do not.
TEST(CliTest, StartupChecksFailWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string err;
  };
  // Valid JSON that is not an object fails with this prefix, the decoder's "cannot unmarshal
  // <kind>" and the fixed suffix notMap, e.g. "[1]" names an array and "-2.5" names a number.
  const std::string badInputs = "Error: --extra-inputs must be valid JSON: ";
  const std::string notMap = " into Go value of type map[string]interface {}\n";
  const Case cases[] = {
      {{"-log-level", "INFO"}, {}, "Error: --agent-name is required (or set AGENT_NAME)\n"},
      {{"-agent-name", ""},
       {{"AGENT_NAME", "x"}},
       "Error: --agent-name is required (or set AGENT_NAME)\n"},
      {{"list-sessions"}, {}, "Error: --agent-name is required\n"},
      // The agent name is checked before the session id.
      {{"load-session"}, {}, "Error: --agent-name is required\n"},
      {{"-agent-name", "a", "load-session", "-json"}, {}, "Error: session_id argument required\n"},
      {{"-agent-name", "a", "-extra-inputs", "[1]"},
       {},
       badInputs + "json: cannot unmarshal array" + notMap},
      {{"-agent-name", "a", "-extra-inputs", "\"s\""},
       {},
       badInputs + "json: cannot unmarshal string" + notMap},
      {{"-agent-name", "a", "-extra-inputs", "-2.5"},
       {},
       badInputs + "json: cannot unmarshal number" + notMap},
      {{"-agent-name", "a"},
       {{"EXTRA_INPUTS", "false"}},
       badInputs + "json: cannot unmarshal bool" + notMap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome r = run(c.args, c.env);
    EXPECT_TRUE(r.inv.Done);
    EXPECT_EQ(r.inv.ExitStatus, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Text that is no JSON at all carries the decoder's own message.
  for (const char* text : {"", "{", "{} x", "nul"}) {
    SCOPED_TRACE(std::string("extra inputs \"") + text + "\"");
    Outcome r = run({"-agent-name", "a", "-extra-inputs", text});
    EXPECT_EQ(r.inv.ExitStatus, 1);
    EXPECT_EQ(r.err.rfind(badInputs, 0), 0u) << r.err;
    EXPECT_GT(r.err.size(), badInputs.size() + 1);
    EXPECT_EQ(r.err.back(), '\n');
  }
}

// The silence limit of a streamed turn has no flag, only its variable, in seconds.
TEST(CliTest, StreamSilenceLimitComesFromTheEnvironment) {
  using std::chrono::milliseconds;
  struct Case {
    const char* value;
    std::optional<milliseconds> want;  // nullopt: refused
  };
  // The value is plain decimal seconds: "0.5" is 500 ms, while "2." and ".25" are also accepted.
  // The upper bound is inclusive: 31536000 gives 31536000000 ms and 31536001 is refused. "0.0001",
  // a tenth of a millisecond, is refused like 0. Signs, units, exponents, spaces and a second dot
  // are refused too.
  const Case cases[] = {
      {"600", milliseconds(600000)},
      {"0.5", milliseconds(500)},
      {"2.", milliseconds(2000)},
      {".25", milliseconds(250)},
      {"31536000", milliseconds(31536000000)},
      {"0", std::nullopt},
      {"0.0001", std::nullopt},
      {"-5", std::nullopt},
      {"5s", std::nullopt},
      {"1e3", std::nullopt},
      {" 5", std::nullopt},
      {"1.2.3", std::nullopt},
      {".", std::nullopt},
      {"31536001", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Outcome r = run({"-agent-name", "a"}, {{"ACP_STREAM_SILENCE_SECONDS", c.value}});
    if (c.want) {
      EXPECT_FALSE(r.inv.Done) << r.err;
      EXPECT_EQ(r.inv.streamSilence, c.want);
    } else {
      EXPECT_EQ(r.inv.ExitStatus, 1);
      EXPECT_EQ(r.err, std::string("Error: ACP_STREAM_SILENCE_SECONDS must be a number of seconds, "
                                   "more than 0 and at most a year (31536000): \"") +
                           c.value + "\"\n");
    }
  }
  // Unset or empty: the bridge's own default; the terminal commands never stream.
  EXPECT_EQ(run({"-agent-name", "a"}, {{"ACP_STREAM_SILENCE_SECONDS", ""}}).inv.streamSilence,
            std::nullopt);
  // list-sessions never reads the variable, so the invalid "x" does not stop it.
  EXPECT_FALSE(
      run({"-agent-name", "a", "list-sessions"}, {{"ACP_STREAM_SILENCE_SECONDS", "x"}}).inv.Done);
}

// The editor's pickers come from ACP_CONFIG_OPTIONS alone: no flag, the usage text unchanged.
TEST(CliTest, ConfigOptionsComeFromTheEnvironment) {
  // A single option with every field the parser needs; its input "model" is checked against the
  // user-input field below.
  const std::string model =
      R"([{"id":"model","name":"Model","input":"model","values":[{"value":"a","name":"A"}]}])";
  Outcome r = run({"-agent-name", "a"}, {{"ACP_CONFIG_OPTIONS", model}});
  EXPECT_FALSE(r.inv.Done) << r.err;
  ASSERT_EQ(r.inv.configOptions.size(), 1u);
  EXPECT_EQ(r.inv.configOptions[0].Input, "model");
  // An empty ACP_CONFIG_OPTIONS counts as unset and gives no options, not an error.
  EXPECT_TRUE(run({"-agent-name", "a"}, {{"ACP_CONFIG_OPTIONS", ""}}).inv.configOptions.empty());

  // Malformed: one line and status 1. The user's text field is the one set by the flag.
  r = run({"-agent-name", "a"}, {{"ACP_CONFIG_OPTIONS", R"([{"id":"model"}])"}});
  EXPECT_EQ(r.inv.ExitStatus, 1);
  EXPECT_EQ(r.err, "Error: ACP_CONFIG_OPTIONS: option \"model\": \"name\" is required\n");
  // With -user-input-field set to "model", the option's input collides with the field that carries
  // the user's text, so the same JSON is refused.
  r = run({"-agent-name", "a", "-user-input-field", "model"}, {{"ACP_CONFIG_OPTIONS", model}});
  EXPECT_EQ(r.err,
            "Error: ACP_CONFIG_OPTIONS: option \"model\": input \"model\" carries the user's "
            "text\n");
  // The terminal commands never read it.
  EXPECT_FALSE(run({"-agent-name", "a", "list-sessions"}, {{"ACP_CONFIG_OPTIONS", "["}}).inv.Done);
}

TEST(CliTest, EnvironmentSuppliesDefaultsAndFlagsOverride) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::string serviceURL, agentVersion, userInputField, logLevel, tsTenant;
    bool stream;
  };
  // Every variable set at once. TS_TENANT has spaces around it to show values are taken untrimmed.
  const Env all = {{"AGENT_SERVICE_URL", "http://svc:1"},
                   {"AGENT_NAME", "bot"},
                   {"TS_TENANT", " t "},
                   {"EI_TOKEN", "e"},
                   {"AGENT_VERSION", "2"},
                   {"USER_INPUT_FIELD", "q"},
                   {"ACP_LOG_LEVEL", "debug"},
                   {"ACP_STREAM", "false"}};
  // Flags beat variables and variables beat built-ins. The bare -stream sets true over
  // ACP_STREAM=false, and "-ts-tenant=" sets empty over " t ". A log level such as "verbose" is
  // not checked here. For ACP_STREAM only the exact "true" keeps streaming on: "TRUE" and "1" turn
  // it off, and "" counts as unset, which leaves it on. In the "environment, untrimmed" case the
  // lone "--" passes no flags, so the agent name comes from AGENT_NAME.
  const Case cases[] = {
      {"built-in",
       {"-agent-name", "a"},
       {},
       kDefaultServiceURL,
       "0.1.0",
       "user_input",
       "INFO",
       "",
       true},
      {"empty variables count as unset",
       {"-agent-name", "a"},
       {{"AGENT_SERVICE_URL", ""},
        {"AGENT_VERSION", ""},
        {"ACP_LOG_LEVEL", ""},
        {"ACP_STREAM", ""}},
       kDefaultServiceURL,
       "0.1.0",
       "user_input",
       "INFO",
       "",
       true},
      {"environment, untrimmed", {"--"}, all, "http://svc:1", "2", "q", "debug", " t ", false},
      {"flags override",
       {"-service-url=http://x", "-agent-version", "3", "-user-input-field", "msg", "-log-level",
        "verbose", "-ts-tenant=", "-stream"},
       all,
       "http://x",
       "3",
       "msg",
       "verbose",
       "",
       true},
      {"ACP_STREAM true",
       {"-agent-name", "a"},
       {{"ACP_STREAM", "true"}},
       kDefaultServiceURL,
       "0.1.0",
       "user_input",
       "INFO",
       "",
       true},
      {"ACP_STREAM TRUE",
       {"-agent-name", "a"},
       {{"ACP_STREAM", "TRUE"}},
       kDefaultServiceURL,
       "0.1.0",
       "user_input",
       "INFO",
       "",
       false},
      {"ACP_STREAM 1",
       {"-agent-name", "a"},
       {{"ACP_STREAM", "1"}},
       kDefaultServiceURL,
       "0.1.0",
       "user_input",
       "INFO",
       "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = run(c.args, c.env);
    EXPECT_FALSE(r.inv.Done) << r.err;
    EXPECT_EQ(r.inv.RunMode, Mode::Serve);
    EXPECT_EQ(r.inv.serviceURL, c.serviceURL);
    EXPECT_EQ(r.inv.agentVersion, c.agentVersion);
    EXPECT_EQ(r.inv.userInputField, c.userInputField);
    EXPECT_EQ(r.inv.logLevel, c.logLevel);
    EXPECT_EQ(r.inv.tsTenant, c.tsTenant);
    EXPECT_EQ(r.inv.streamMode, c.stream);
  }
}

// Extra inputs decode to a JSON object, or to no value for JSON null. An empty variable is unset,
// so it gives the built-in "{}".
TEST(CliTest, ExtraInputsDecodeToObjectOrNone) {
  Outcome r = run({"-agent-name", "a"}, {{"EXTRA_INPUTS", ""}});
  ASSERT_FALSE(r.inv.Done) << r.err;
  ASSERT_TRUE(r.inv.extraInputs.has_value());
  EXPECT_EQ(*r.inv.extraInputs, Json::object());

  // The surrounding spaces are accepted, and null leaves extraInputs empty rather than holding a
  // null Json.
  r = run({"-agent-name", "a", "-extra-inputs", " null "});
  ASSERT_FALSE(r.inv.Done) << r.err;
  EXPECT_FALSE(r.inv.extraInputs.has_value());

  // Numbers are held as doubles, so a large integer loses its lowest digits.
  r = run({"-agent-name", "a", "-extra-inputs",
           R"({"big": 9007199254740993, "nested": {"list": [1, "x"]}, "s": "v"})"});
  ASSERT_FALSE(r.inv.Done) << r.err;
  ASSERT_TRUE(r.inv.extraInputs.has_value());
  const Json& inputs = *r.inv.extraInputs;
  ASSERT_TRUE(inputs["big"].is_number_float());
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it rounds to 2^53 =
  // 9007199254740992.
  EXPECT_EQ(inputs["big"].get<double>(), 9007199254740992.0);
  // Small integers inside nested arrays are held as floats too, not only the large one.
  EXPECT_TRUE(inputs["nested"]["list"][0].is_number_float());
  EXPECT_EQ(inputs["s"], "v");
}

}  // namespace
}  // namespace corvane
