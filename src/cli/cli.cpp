#include "cli/cli.h"

#include <cstdlib>
#include <string_view>

#include "cli/flag_set.h"

namespace corvane {

const char* const kDefaultServiceURL = "http://127.0.0.1:8080";

namespace {

Invocation finished(Invocation inv, int status) {
  inv.Done = true;
  inv.ExitStatus = status;
  return inv;
}

Invocation startupError(Invocation inv, std::ostream& err, const std::string& message) {
  err << message << "\n";
  return finished(std::move(inv), 1);
}

// "300" or "0.5" as a time: digits with at most one decimal point, at least a millisecond and at
// most a year. Anything else is nullopt.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text) {
  constexpr double kYear = 365.0 * 24 * 3600;
  size_t digits = 0, points = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++points;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0 || points > 1) return std::nullopt;
  const double seconds = std::strtod(std::string(text).c_str(), nullptr);
  const auto millis = static_cast<long long>(seconds * 1000 + 0.5);
  if (millis < 1 || seconds > kYear) return std::nullopt;
  return std::chrono::milliseconds(millis);
}

// The service's inputs are a table of doubles-as-numbers, so integers lose their low digits here
// rather than in some later, less obvious place.
void numbersToDoubles(Json& v) {
  if (v.is_number()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (Json& item : v) numbersToDoubles(item);
  }
}

// The message Go's decoder gives for a value that is valid JSON but no object.
std::string notAnObjectMessage(const Json& v) {
  const char* kind = "string";
  if (v.is_array()) kind = "array";
  if (v.is_number()) kind = "number";
  if (v.is_boolean()) kind = "bool";
  return std::string("json: cannot unmarshal ") + kind +
         " into Go value of type map[string]interface {}";
}

// The status of a parse that printed help (0) or an error (2), as Go's flag package exits.
int exitStatus(ParseOutcome outcome) {
  return outcome == ParseOutcome::Help ? 0 : 2;
}

// The program's own flags, their defaults taken from the environment where it sets them.
FlagSet mainFlags(const std::string& programName, const EnvLookup& env) {
  auto envOr = [&](const char* name, const char* builtIn) -> std::string {
    const char* v = env(name);
    return v && *v ? v : builtIn;
  };
  const char* streamEnv = env("ACP_STREAM");
  const bool streamDefault = !streamEnv || !*streamEnv || std::string_view(streamEnv) == "true";
  return FlagSet(
      programName,
      {
          {"service-url", FlagKind::Text, envOr("AGENT_SERVICE_URL", kDefaultServiceURL),
           "Base URL of the Corvane service"},
          {"agent-name", FlagKind::Text, envOr("AGENT_NAME", ""), "Agent (graph_name) to proxy"},
          {"ts-tenant", FlagKind::Text, envOr("TS_TENANT", ""), "TSTenant auth cookie", true},
          {"ei-token", FlagKind::Text, envOr("EI_TOKEN", ""), "EIToken auth cookie", true},
          {"agent-version", FlagKind::Text, envOr("AGENT_VERSION", "0.1.0"),
           "Agent version string"},
          {"user-input-field", FlagKind::Text, envOr("USER_INPUT_FIELD", "user_input"),
           "Field name for user input"},
          {"extra-inputs", FlagKind::Text, envOr("EXTRA_INPUTS", "{}"), "Default inputs as JSON"},
          {"log-level", FlagKind::Text, envOr("ACP_LOG_LEVEL", "INFO"),
           "Log level (DEBUG, INFO, WARNING, ERROR)"},
          {"stream", FlagKind::Bool, streamDefault ? "true" : "false",
           "Use streaming (SSE) or non-streaming (blocking /run) mode"},
          {"version", FlagKind::Bool, "false",
           "Print the version, the platform and the HTTP library, then exit"},
      });
}

void takeMainFlags(FlagSet& mainSet, Invocation& inv) {
  inv.serviceURL = mainSet.text("service-url");
  inv.agentName = mainSet.text("agent-name");
  inv.tsTenant = mainSet.text("ts-tenant");
  inv.eiToken = mainSet.text("ei-token");
  inv.agentVersion = mainSet.text("agent-version");
  inv.userInputField = mainSet.text("user-input-field");
  inv.logLevel = mainSet.text("log-level");
  inv.streamMode = mainSet.boolean("stream");
}

// list-sessions or load-session (rest[0]), with the flags and words after it.
Invocation parseCommand(Invocation inv, const std::vector<std::string>& rest, std::ostream& err) {
  const bool load = rest[0] == "load-session";
  std::vector<FlagDef> flags = {{"json", FlagKind::Bool, "false", "Output in JSON format"}};
  if (load) flags.push_back({"limit", FlagKind::Int, "50", "Max messages to display"});
  FlagSet commandSet(rest[0], std::move(flags));
  std::vector<std::string> commandArgs(rest.begin() + 1, rest.end());
  std::vector<std::string> words;
  if (ParseOutcome outcome = commandSet.parse(commandArgs, words, err);
      outcome != ParseOutcome::Parsed) {
    return finished(std::move(inv), exitStatus(outcome));
  }
  inv.RunMode = load ? Mode::LoadSession : Mode::ListSessions;
  inv.jsonOutput = commandSet.boolean("json");
  if (load) inv.limit = commandSet.integer("limit");
  if (inv.agentName.empty()) {
    return startupError(std::move(inv), err, "Error: --agent-name is required");
  }
  if (load) {
    if (words.empty()) {
      return startupError(std::move(inv), err, "Error: session_id argument required");
    }
    inv.sessionID = words[0];
  }
  return inv;
}

// ACP_STREAM_SILENCE_SECONDS, when set. No flag: the usage text stays as it is. Operators rarely
// need it; tests shorten it.
Status takeStreamSilence(const EnvLookup& env, Invocation& inv) {
  const char* silence = env("ACP_STREAM_SILENCE_SECONDS");
  if (silence == nullptr || !*silence) return std::monostate{};
  inv.streamSilence = parseSeconds(silence);
  if (inv.streamSilence) return std::monostate{};
  return fail(std::string("Error: ACP_STREAM_SILENCE_SECONDS must be a number of seconds, more "
                          "than 0 and at most a year (31536000): \"") +
              silence + "\"");
}

// ACP_CONFIG_OPTIONS, when set. No flag for it either: a JSON list is awkward on a command line,
// and the usage text stays as it is.
Status takeConfigOptions(const EnvLookup& env, Invocation& inv) {
  const char* options = env("ACP_CONFIG_OPTIONS");
  if (options == nullptr || !*options) return std::monostate{};
  Expected<std::vector<ConfigOption>> parsed = parseConfigOptions(options, inv.userInputField);
  if (!parsed.ok()) return fail("Error: ACP_CONFIG_OPTIONS: " + parsed.error().Text);
  inv.configOptions = std::move(parsed.value());
  return std::monostate{};
}

// -extra-inputs: a JSON object, or null for none.
Status takeExtraInputs(const std::string& text, Invocation& inv) {
  Expected<Json> decoded = parseJSON(text);
  if (!decoded.ok())
    return fail("Error: --extra-inputs must be valid JSON: " + decoded.error().Text);
  Json& value = decoded.value();
  if (value.is_null()) return std::monostate{};
  if (!value.is_object()) {
    return fail("Error: --extra-inputs must be valid JSON: " + notAnObjectMessage(value));
  }
  numbersToDoubles(value);
  inv.extraInputs = std::move(value);
  return std::monostate{};
}

// Server mode: the checks and settings that only it needs, in the order they are reported.
Invocation prepareServer(Invocation inv, const std::string& extraInputsText, const EnvLookup& env,
                         std::ostream& err) {
  inv.RunMode = Mode::Serve;
  if (inv.agentName.empty()) {
    return startupError(std::move(inv), err, "Error: --agent-name is required (or set AGENT_NAME)");
  }
  Status taken = takeStreamSilence(env, inv);
  if (taken.ok()) taken = takeConfigOptions(env, inv);
  if (taken.ok()) taken = takeExtraInputs(extraInputsText, inv);
  if (!taken.ok()) return startupError(std::move(inv), err, taken.error().Text);
  return inv;
}

}  // namespace

EnvLookup systemEnv() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}

std::string usageText() {
  const std::string url = kDefaultServiceURL;
  return "Corvane ACP Server - ACP protocol bridge for Corvane agents\n"
         "\n"
         "Usage:\n"
         "  corvane-acp [flags]              Start ACP stdio server\n"
         "  corvane-acp list-sessions        List all sessions for an agent\n"
         "  corvane-acp load-session <id>    Load and display session history\n"
         "\n"
         "Flags:\n"
         "  -service-url string\n"
         "    \tBase URL of the Corvane service (default \"" +
         url +
         "\")\n"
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
         "  corvane-acp -service-url " +
         url +
         " -agent-name my_agent\n"
         "\n"
         "  # List sessions\n"
         "  corvane-acp list-sessions -agent-name my_agent\n"
         "\n"
         "  # Load session history\n"
         "  corvane-acp load-session -agent-name my_agent <session-id>\n";
}

Invocation parseInvocation(const std::string& programName, const std::vector<std::string>& args,
                           const EnvLookup& env, std::ostream& out, std::ostream& err) {
  Invocation inv;
  // The test is on the arguments alone: a configured environment still gets the usage text.
  if (args.empty()) {
    out << usageText();
    return finished(std::move(inv), 0);
  }
  FlagSet mainSet = mainFlags(programName, env);
  std::vector<std::string> rest;
  if (ParseOutcome outcome = mainSet.parse(args, rest, err); outcome != ParseOutcome::Parsed) {
    return finished(std::move(inv), exitStatus(outcome));
  }
  takeMainFlags(mainSet, inv);
  // Wherever it stands among the main flags and whatever else is set: a user asked for it to
  // paste into a bug report, perhaps with the configuration that fails.
  if (mainSet.boolean("version")) {
    inv.RunMode = Mode::Version;
    return inv;
  }
  if (!rest.empty() && (rest[0] == "list-sessions" || rest[0] == "load-session")) {
    return parseCommand(std::move(inv), rest, err);
  }
  return prepareServer(std::move(inv), mainSet.text("extra-inputs"), env, err);
}

}  // namespace corvane
