// cli.h: the program's flags and environment -> one Invocation. The flags are read by FlagSet
// (flag_set.h), with the syntax, messages and listings of Go's flag package.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/gojson.h"
#include "bridge/config_options.h"

namespace corvane {

enum class Mode { Serve, ListSessions, LoadSession, Version };

struct Invocation {
  bool Done = false;  // usage, help or an error was printed; exit with ExitStatus
  int ExitStatus = 0;
  Mode RunMode = Mode::Serve;

  std::string serviceURL;
  std::string agentName;
  std::string tsTenant;
  std::string eiToken;
  std::string agentVersion;
  std::string userInputField;
  std::optional<Json> extraInputs;  // server mode: the decoded object, none for null
  std::string logLevel;
  bool streamMode = true;
  // ACP_STREAM_SILENCE_SECONDS: how long a streamed turn may hear nothing from the service;
  // none keeps the bridge's default.
  std::optional<std::chrono::milliseconds> streamSilence;
  // ACP_CONFIG_OPTIONS: the session settings offered to the editor; none when unset.
  std::vector<ConfigOption> configOptions;

  bool jsonOutput = false;  // list-sessions, load-session
  long long limit = 50;     // load-session
  std::string sessionID;    // load-session
};

// The built-in default service URL.
extern const char* const kDefaultServiceURL;

// Reads an environment variable; nullptr when unset.
using EnvLookup = std::function<const char*(const char* name)>;
EnvLookup systemEnv();

// Parses args (the words after the program name) with the environment env. Writes the usage
// text to out, and help listings, parser messages and the start-up errors to err.
// programName is argv[0] as started, used in the main set's listing.
Invocation parseInvocation(const std::string& programName, const std::vector<std::string>& args,
                           const EnvLookup& env, std::ostream& out, std::ostream& err);

// The program's usage text, exactly as printed.
std::string usageText();

}  // namespace corvane
