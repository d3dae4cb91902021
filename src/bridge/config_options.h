// config_options.h: the session settings an operator offers in the editor's pickers (a model,
// a mode, an effort level): their declaration in ACP_CONFIG_OPTIONS, the form an ACP client
// shows with a session's current values, and the run inputs those values set.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/gojson.h"

namespace corvane {

struct ConfigChoice {
  std::string Value;
  std::string Name;
  std::string Description;  // "" for none
};

enum class ConfigKind { Select, Boolean };

struct ConfigOption {
  std::string ID;
  std::string Name;
  std::string Description;  // "" for none
  std::string Category;     // "" for none
  std::string Input;        // the run input the value is sent under
  ConfigKind Kind = ConfigKind::Select;
  std::vector<ConfigChoice> Choices;  // a select's values, in the order offered
  Json Default;                       // one of Choices' values, or a boolean
};

// A session's current values: option id -> a choice's value (string) or a boolean.
using ConfigValues = std::map<std::string, Json>;

// Reads the declaration: a JSON array of option objects (see README, "Config options"). Fails
// with one line that names the option and what is wrong: not JSON, an unknown or missing key, a
// value of the wrong kind, a repeated id or input, a default that is no choice, or an input
// that is userInputField (the user's text always takes that one).
Expected<std::vector<ConfigOption>> parseConfigOptions(std::string_view text,
                                                       const std::string& userInputField);

ConfigValues defaultConfigValues(const std::vector<ConfigOption>& options);

// The configOptions list a client is sent: every option with the session's value, the boolean
// ones only when the client said it shows them.
Json configOptionsJSON(const std::vector<ConfigOption>& options, const ConfigValues& values,
                       bool withBooleans);

// The option that id names among those the client sees, or nullptr.
const ConfigOption* findConfigOption(const std::vector<ConfigOption>& options, std::string_view id,
                                     bool withBooleans);

// Checks value for option; the failure text says what is allowed.
Status checkConfigValue(const ConfigOption& option, const Json& value);

// Sets each option's input in inputs (an object) to the session's value.
void applyConfigInputs(Json& inputs, const std::vector<ConfigOption>& options,
                       const ConfigValues& values);

}  // namespace corvane
