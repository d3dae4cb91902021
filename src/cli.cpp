#include "cli.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>

namespace corvane {

const char* const kDefaultServiceURL = "http://127.0.0.1:8080";

namespace {

// Code points that Go's strconv.IsPrint rejects among the assigned ones: controls, spaces other
// than U+0020, format characters, private use and noncharacters. Unassigned code points count as
// printable here; they are what separates this short table from Go's full one.
struct RuneRange {
  char32_t First, Last;
};
constexpr RuneRange kNotPrintable[] = {
    {0x0, 0x1F},         {0x7F, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},
    {0x61C, 0x61C},      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},
    {0x8E2, 0x8E2},      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0xFFFE, 0xFFFF},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x13438},
    {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0x10FFFF},
};

bool isPrintable(char32_t r) {
  if ((r & 0xFFFE) == 0xFFFE) return false;  // the last two code points of every plane
  for (const RuneRange& range : kNotPrintable) {
    if (r < range.First) return true;  // the table is sorted
    if (r <= range.Last) return false;
  }
  return true;
}

// Decodes one UTF-8 sequence at the start of s the way Go does: overlong forms, surrogates and
// values above U+10FFFF are invalid, and an invalid sequence is one byte long. Returns the length
// in bytes, 0 when invalid.
size_t decodeRune(std::string_view s, char32_t& r) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    r = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    r = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    r = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
        (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

const char* shortEscape(char32_t r) {
  switch (r) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

// Go's strconv.Quote, which the flag package's messages and listings use for %q.
std::string goQuote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    char32_t r = 0;
    size_t n = decodeRune(s.substr(i), r);
    if (n == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i++;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintable(r)) {
      out.append(s.substr(i, n));
    } else {
      const char* escape = shortEscape(r);
      if (escape) {
        out += escape;
      } else if (r < ' ' || r == 0x7F) {
        out += "\\x";
        appendHex(out, r, 2);
      } else if (r < 0x10000) {
        out += "\\u";
        appendHex(out, r, 4);
      } else {
        out += "\\U";
        appendHex(out, r, 8);
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

enum class NumErr { None, Syntax, Range };

char lower(char c) {
  return static_cast<char>(c | ('x' - 'X'));
}

// Go's rule for underscores in a base-0 literal: only between digits, or after a base prefix.
bool underscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseUint(s, 0, 64), checking digits and overflow in the same order as Go so that the
// same inputs give a syntax error and the same ones a range error.
NumErr parseUint(std::string_view s, uint64_t& value) {
  if (s.empty()) return NumErr::Syntax;
  const std::string_view whole = s;
  uint64_t base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t cutoff = UINT64_MAX / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<uint64_t>(lower(c) - 'a' + 10);
    } else {
      return NumErr::Syntax;
    }
    if (d >= base) return NumErr::Syntax;
    if (n >= cutoff) return NumErr::Range;
    n *= base;
    uint64_t next = n + d;
    if (next < n) return NumErr::Range;
    n = next;
  }
  if (underscores && !underscoreOK(whole)) return NumErr::Syntax;
  value = n;
  return NumErr::None;
}

// strconv.ParseInt(s, 0, 64).
NumErr parseInt(std::string_view s, long long& value) {
  if (s.empty()) return NumErr::Syntax;
  bool negative = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  NumErr e = parseUint(s, magnitude);
  if (e != NumErr::None) return e;
  const uint64_t limit = uint64_t{1} << 63;
  if (!negative && magnitude >= limit) return NumErr::Range;
  if (negative && magnitude > limit) return NumErr::Range;
  value = negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
  return NumErr::None;
}

// strconv.ParseBool.
bool parseBool(std::string_view s, bool& value) {
  for (const char* word : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == word) return value = true, true;
  }
  for (const char* word : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == word) return value = false, true;
  }
  return false;
}

enum class FlagKind { Text, Int, Bool };

// One flag as declared. Default is the text form of the default, as the listing shows it; a
// secret's default (a credential from the environment) never appears in the listing.
struct FlagDef {
  std::string Name;
  FlagKind Kind;
  std::string Default;
  std::string Help;
  bool Secret = false;
};

struct FlagValue {
  std::string Text;
  long long Int = 0;
  bool Bool = false;
};

enum class ParseOutcome { Parsed, Help, Error };

// A set of flags with the syntax, messages and listing of Go's flag package, so that scripts and
// people used to the original tool see the same behaviour.
class FlagSet {
 public:
  FlagSet(std::string name, std::vector<FlagDef> flags)
      : name(std::move(name)), defs(std::move(flags)) {
    std::sort(defs.begin(), defs.end(),
              [](const FlagDef& a, const FlagDef& b) { return a.Name < b.Name; });
    for (const FlagDef& def : defs) {
      FlagValue& v = values[def.Name];
      v.Text = def.Default;
      if (def.Kind == FlagKind::Int) parseInt(def.Default, v.Int);
      if (def.Kind == FlagKind::Bool) parseBool(def.Default, v.Bool);
    }
  }

  // Parses args; on success rest holds the words after the flags. Help and errors have been
  // written to err when the outcome is not Parsed.
  ParseOutcome parse(const std::vector<std::string>& args, std::vector<std::string>& rest,
                     std::ostream& err) {
    size_t i = 0;
    while (i < args.size()) {
      const std::string& word = args[i];
      if (word.size() < 2 || word[0] != '-') break;
      size_t dashes = 1;
      if (word[1] == '-') {
        dashes = 2;
        if (word.size() == 2) {  // "--" ends the flags and is consumed
          i++;
          break;
        }
      }
      std::string flagName = word.substr(dashes);
      if (flagName.empty() || flagName[0] == '-' || flagName[0] == '=') {
        return fail(err, "bad flag syntax: " + word);
      }
      i++;
      bool hasValue = false;
      std::string value;
      size_t eq = flagName.find('=', 1);
      if (eq != std::string::npos) {
        value = flagName.substr(eq + 1);
        flagName.resize(eq);
        hasValue = true;
      }
      const FlagDef* def = find(flagName);
      if (!def) {
        if (flagName == "help" || flagName == "h") {
          printListing(err);
          return ParseOutcome::Help;
        }
        return fail(err, "flag provided but not defined: -" + flagName);
      }
      FlagValue& target = values[flagName];
      if (def->Kind == FlagKind::Bool) {
        if (!hasValue) value = "true";
        if (!parseBool(value, target.Bool)) {
          return fail(err, "invalid boolean value " + goQuote(value) + " for -" + flagName +
                               ": parse error");
        }
        continue;
      }
      if (!hasValue && i < args.size()) {
        value = args[i++];  // even when it begins with a dash
        hasValue = true;
      }
      if (!hasValue) return fail(err, "flag needs an argument: -" + flagName);
      if (def->Kind == FlagKind::Text) {
        target.Text = value;
        continue;
      }
      NumErr e = parseInt(value, target.Int);
      if (e != NumErr::None) {
        return fail(err, "invalid value " + goQuote(value) + " for flag -" + flagName + ": " +
                             (e == NumErr::Range ? "value out of range" : "parse error"));
      }
    }
    rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return ParseOutcome::Parsed;
  }

  const std::string& text(const std::string& flagName) { return values[flagName].Text; }
  long long integer(const std::string& flagName) { return values[flagName].Int; }
  bool boolean(const std::string& flagName) { return values[flagName].Bool; }

  void printListing(std::ostream& err) const {
    std::string out = "Usage of " + name + ":\n";
    for (const FlagDef& def : defs) {
      std::string entry = "  -" + def.Name;
      if (def.Kind == FlagKind::Text) entry += " string";
      if (def.Kind == FlagKind::Int) entry += " int";
      // A one-letter boolean keeps its help on the same line.
      entry += entry.size() <= 4 ? "\t" : "\n    \t";
      for (char c : def.Help) entry += c == '\n' ? std::string("\n    \t") : std::string(1, c);
      if (!def.Secret && !isZero(def)) {
        entry +=
            " (default " + (def.Kind == FlagKind::Text ? goQuote(def.Default) : def.Default) + ")";
      }
      out += entry + "\n";
    }
    err << out;
  }

 private:
  static bool isZero(const FlagDef& def) {
    switch (def.Kind) {
      case FlagKind::Text:
        return def.Default.empty();
      case FlagKind::Int:
        return def.Default == "0";
      case FlagKind::Bool:
        return def.Default == "false";
    }
    return true;
  }

  const FlagDef* find(const std::string& flagName) const {
    for (const FlagDef& def : defs) {
      if (def.Name == flagName) return &def;
    }
    return nullptr;
  }

  ParseOutcome fail(std::ostream& err, const std::string& message) const {
    err << message << "\n";
    printListing(err);
    return ParseOutcome::Error;
  }

  std::string name;
  std::vector<FlagDef> defs;
  std::map<std::string, FlagValue> values;
};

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

  auto envOr = [&](const char* name, const char* builtIn) -> std::string {
    const char* v = env(name);
    return v && *v ? v : builtIn;
  };
  const char* streamEnv = env("ACP_STREAM");
  const bool streamDefault = !streamEnv || !*streamEnv || std::string_view(streamEnv) == "true";

  FlagSet mainSet(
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
  std::vector<std::string> rest;
  ParseOutcome outcome = mainSet.parse(args, rest, err);
  if (outcome != ParseOutcome::Parsed) {
    return finished(std::move(inv), outcome == ParseOutcome::Help ? 0 : 2);
  }
  inv.serviceURL = mainSet.text("service-url");
  inv.agentName = mainSet.text("agent-name");
  inv.tsTenant = mainSet.text("ts-tenant");
  inv.eiToken = mainSet.text("ei-token");
  inv.agentVersion = mainSet.text("agent-version");
  inv.userInputField = mainSet.text("user-input-field");
  inv.logLevel = mainSet.text("log-level");
  inv.streamMode = mainSet.boolean("stream");
  const std::string extraInputsText = mainSet.text("extra-inputs");
  // Wherever it stands among the main flags and whatever else is set: a user asked for it to
  // paste into a bug report, perhaps with the configuration that fails.
  if (mainSet.boolean("version")) {
    inv.RunMode = Mode::Version;
    return inv;
  }

  if (!rest.empty() && (rest[0] == "list-sessions" || rest[0] == "load-session")) {
    const bool load = rest[0] == "load-session";
    std::vector<FlagDef> flags = {{"json", FlagKind::Bool, "false", "Output in JSON format"}};
    if (load) flags.push_back({"limit", FlagKind::Int, "50", "Max messages to display"});
    FlagSet commandSet(rest[0], std::move(flags));
    std::vector<std::string> commandArgs(rest.begin() + 1, rest.end());
    std::vector<std::string> words;
    outcome = commandSet.parse(commandArgs, words, err);
    if (outcome != ParseOutcome::Parsed) {
      return finished(std::move(inv), outcome == ParseOutcome::Help ? 0 : 2);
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

  inv.RunMode = Mode::Serve;
  if (inv.agentName.empty()) {
    return startupError(std::move(inv), err, "Error: --agent-name is required (or set AGENT_NAME)");
  }
  // No flag: the usage text stays as it is. Operators rarely need it; tests shorten it.
  if (const char* silence = env("ACP_STREAM_SILENCE_SECONDS"); silence != nullptr && *silence) {
    inv.streamSilence = parseSeconds(silence);
    if (!inv.streamSilence) {
      return startupError(std::move(inv), err,
                          std::string("Error: ACP_STREAM_SILENCE_SECONDS must be a number of "
                                      "seconds, more than 0 and at most a year (31536000): \"") +
                              silence + "\"");
    }
  }
  // No flag for it either: a JSON list is awkward on a command line, and the usage text stays
  // as it is.
  if (const char* options = env("ACP_CONFIG_OPTIONS"); options != nullptr && *options) {
    Expected<std::vector<ConfigOption>> parsed = parseConfigOptions(options, inv.userInputField);
    if (!parsed.ok()) {
      return startupError(std::move(inv), err, "Error: ACP_CONFIG_OPTIONS: " + parsed.error().Text);
    }
    inv.configOptions = std::move(parsed.value());
  }
  Expected<Json> decoded = parseJSON(extraInputsText);
  if (!decoded.ok()) {
    return startupError(std::move(inv), err,
                        "Error: --extra-inputs must be valid JSON: " + decoded.error().Text);
  }
  Json& value = decoded.value();
  if (value.is_null()) return inv;
  if (!value.is_object()) {
    return startupError(std::move(inv), err,
                        "Error: --extra-inputs must be valid JSON: " + notAnObjectMessage(value));
  }
  numbersToDoubles(value);
  inv.extraInputs = std::move(value);
  return inv;
}

}  // namespace corvane
