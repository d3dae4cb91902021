/*
 * Turns a JSON list of config option declarations into ConfigOption records, checking every key,
 * type, category, value and default, and stopping at the first error with a message that names the
 * option. parseConfigOptions runs readOption on each entry. readOption builds a DeclReader and
 * passes boolean declarations to readBoolean, and select declarations to readChoices and
 * readSelectDefault. The parsed list then serves the rest of the file: defaultConfigValues gives a
 * new session's values, configOptionsJSON renders them for the client, findConfigOption and
 * checkConfigValue vet a change, and applyConfigInputs writes the values into a run's inputs.
 */
#include "bridge/config_options.h"

#include <set>

namespace corvane {

namespace {

// ACP's own categories; the rest of the names are reserved for it, but for those that begin
// with an underscore, which are free for custom use.
bool knownCategory(const std::string& c) {
  // The size check rejects a lone "_": "_speed" is accepted, "_" is not.
  return c == "mode" || c == "model" || c == "model_config" || c == "thought_level" ||
         (c.size() > 1 && c[0] == '_');
}

// Reads the keys of one declared object: each known key once, an unknown key an error, so that
// a misspelt "defualt" is reported rather than silently ignored.
class DeclReader {
 public:
  DeclReader(const Json& obj, std::string where, std::set<std::string> allowed)
      : obj(obj), where(std::move(where)) {
    for (const auto& [key, value] : obj.items()) {
      // Only the first unknown key is kept; later ones leave the message alone.
      if (!allowed.count(key) && error.empty())
        error = this->where + ": unknown key \"" + key + "\"";
    }
  }
  // A string member; "" when missing. required: missing or empty is an error.
  std::string text(const char* key, bool required) {
    const Json* v = member(obj, key);
    // A JSON null counts as missing, so it takes the same path as an absent key.
    if (v == nullptr || v->is_null()) {
      if (required) note(std::string("\"") + key + "\" is required");
      return "";
    }
    if (!v->is_string()) {
      note(std::string("\"") + key + "\" must be a string");
      return "";
    }
    std::string s = v->get<std::string>();
    // A required key that is present but empty is noted, yet its empty text is still returned to
    // the caller.
    if (required && s.empty()) note(std::string("\"") + key + "\" must not be empty");
    return s;
  }
  const Json* raw(const char* key) {
    const Json* v = member(obj, key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  void note(const std::string& what) {
    // The first note wins, so the message points at the earliest problem and later checks cannot
    // overwrite it.
    if (error.empty()) error = where + ": " + what;
  }
  const std::string& failure() const { return error; }

 private:
  const Json& obj;
  std::string where;
  std::string error;
};

// A boolean option: no values, and false unless the default says otherwise.
void readBoolean(DeclReader& r, const Json* def, ConfigOption& option) {
  option.Kind = ConfigKind::Boolean;
  if (r.raw("values") != nullptr) r.note("a boolean option has no \"values\"");
  if (def != nullptr && !def->is_boolean()) r.note("\"default\" must be true or false");
  // A non-boolean default has been noted above, and false is stored in its place; the noted
  // failure makes readOption fail anyway.
  option.Default = def != nullptr && def->is_boolean() ? *def : Json(false);
}

// A select option's values: objects, each with a value no other one has.
void readChoices(DeclReader& r, ConfigOption& option) {
  const Json* values = r.raw("values");
  // Covers a missing key, a non-list and an empty list alike.
  if (values == nullptr || !values->is_array() || values->empty()) {
    r.note("\"values\" must be a non-empty list");
    return;
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < values->size(); ++i) {
    if (!(*values)[i].is_object()) {
      r.note("value " + std::to_string(i + 1) + " is not a JSON object");
      // Returns at the first non-object, so the values after it are not read.
      return;
    }
    DeclReader v((*values)[i], "value " + std::to_string(i + 1), {"value", "name", "description"});
    ConfigChoice choice{v.text("value", true), v.text("name", true), v.text("description", false)};
    // The value's own error is copied with its prefix, giving a message such as: option "model":
    // value 2: "name" is required.
    if (!v.failure().empty()) r.note(v.failure());
    // Two values "fast" give: value "fast" repeats. The repeated choice is still appended, but the
    // noted failure rejects the option.
    if (!seen.insert(choice.Value).second) r.note("value \"" + choice.Value + "\" repeats");
    option.Choices.push_back(std::move(choice));
  }
}

// A select option's default, one of its values. Without one, the first value is the one a new
// session starts with.
void readSelectDefault(DeclReader& r, const Json* def, ConfigOption& option) {
  if (def != nullptr && !def->is_string()) {
    r.note("\"default\" must be one of the values");
  } else if (def != nullptr) {
    bool found = false;
    // There is no early break; once a match is found, found stays true.
    for (const ConfigChoice& c : option.Choices) found |= c.Value == def->get<std::string>();
    if (!found) r.note("\"default\" \"" + def->get<std::string>() + "\" is not one of the values");
  }
  // The default is stored even when invalid, since the note already fails the option. With no
  // valid values, there is no default at all.
  if (def != nullptr) {
    option.Default = *def;
  } else if (!option.Choices.empty()) {
    option.Default = option.Choices.front().Value;
  }
}

Expected<ConfigOption> readOption(const Json& decl, size_t index) {
  std::string where = "option " + std::to_string(index + 1);
  // Positions are 1-based: the entry at index 0 is reported as "option 1".
  if (!decl.is_object()) return fail(where + ": not a JSON object");
  // Once id is a string, messages name the option by it, for example: option "model".
  if (const Json* id = member(decl, "id"); id != nullptr && id->is_string()) {
    where = "option \"" + id->get<std::string>() + "\"";
  }
  DeclReader r(decl, where,
               {"id", "name", "description", "category", "input", "type", "values", "default"});
  ConfigOption option;
  option.ID = r.text("id", true);
  option.Name = r.text("name", true);
  option.Description = r.text("description", false);
  option.Category = r.text("category", false);
  option.Input = r.text("input", true);
  std::string type = r.text("type", false);
  // An empty category is allowed, because the key is optional.
  if (!option.Category.empty() && !knownCategory(option.Category)) {
    r.note("category \"" + option.Category +
           "\" is not one of mode, model, model_config, thought_level or a name that begins "
           "with \"_\"");
  }
  const Json* def = r.raw("default");
  if (type == "boolean") {
    readBoolean(r, def, option);
  } else if (type.empty() || type == "select") {
    readChoices(r, option);
    readSelectDefault(r, def, option);
  } else {
    r.note("\"type\" must be \"select\" or \"boolean\"");
  }
  // Any note made by r or by the helpers fails the whole option.
  if (!r.failure().empty()) return fail(r.failure());
  return option;
}

}  // namespace

Expected<std::vector<ConfigOption>> parseConfigOptions(std::string_view text,
                                                       const std::string& userInputField) {
  Expected<Json> parsed = parseJSON(text);
  if (!parsed.ok()) return wrap(parsed.error(), "not valid JSON");
  const Json& list = parsed.value();
  if (!list.is_array()) return fail("must be a JSON list of options");
  std::vector<ConfigOption> options;
  std::set<std::string> ids, inputs;
  for (size_t i = 0; i < list.size(); ++i) {
    Expected<ConfigOption> option = readOption(list[i], i);
    // The first bad option rejects the whole list.
    if (!option.ok()) return option.error();
    ConfigOption& o = option.value();
    const std::string where = "option \"" + o.ID + "\"";
    if (!ids.insert(o.ID).second) return fail(where + ": the id repeats");
    // Such an option would set the same run input as the user's text.
    if (o.Input == userInputField) {
      return fail(where + ": input \"" + o.Input + "\" carries the user's text");
    }
    // Two options with the same input would overwrite each other in applyConfigInputs.
    if (!inputs.insert(o.Input).second) {
      return fail(where + ": input \"" + o.Input + "\" is set by another option too");
    }
    options.push_back(std::move(o));
  }
  return options;
}

ConfigValues defaultConfigValues(const std::vector<ConfigOption>& options) {
  ConfigValues values;
  // The ids are unique, so each option gives exactly one entry.
  for (const ConfigOption& o : options) values[o.ID] = o.Default;
  return values;
}

Json configOptionsJSON(const std::vector<ConfigOption>& options, const ConfigValues& values,
                       bool withBooleans) {
  Json list = Json::array();
  for (const ConfigOption& o : options) {
    // Boolean options are left out when the client does not show them.
    if (o.Kind == ConfigKind::Boolean && !withBooleans) continue;
    auto value = values.find(o.ID);
    Json entry{{"id", o.ID},
               {"name", o.Name},
               {"currentValue", value != values.end() ? value->second : o.Default}};
    if (!o.Description.empty()) entry["description"] = o.Description;
    if (!o.Category.empty()) entry["category"] = o.Category;
    if (o.Kind == ConfigKind::Boolean) {
      entry["type"] = "boolean";
    } else {
      entry["type"] = "select";
      Json choices = Json::array();
      for (const ConfigChoice& c : o.Choices) {
        Json choice{{"value", c.Value}, {"name", c.Name}};
        if (!c.Description.empty()) choice["description"] = c.Description;
        choices.push_back(std::move(choice));
      }
      // A select option's choices are written under "options".
      entry["options"] = std::move(choices);
    }
    list.push_back(std::move(entry));
  }
  return list;
}

const ConfigOption* findConfigOption(const std::vector<ConfigOption>& options, std::string_view id,
                                     bool withBooleans) {
  for (const ConfigOption& o : options) {
    // When withBooleans is false, a boolean option returns nullptr, exactly as an unknown id does.
    if (o.ID == id && (o.Kind != ConfigKind::Boolean || withBooleans)) return &o;
  }
  return nullptr;
}

Status checkConfigValue(const ConfigOption& option, const Json& value) {
  if (option.Kind == ConfigKind::Boolean) {
    if (!value.is_boolean()) return fail("the value of \"" + option.ID + "\" is true or false");
    return std::monostate{};
  }
  std::string allowed;
  for (const ConfigChoice& c : option.Choices) {
    // A non-string value never matches. The list of allowed values is only complete when nothing
    // matches, for example: "x" is not a value of "speed" (fast, slow).
    if (value.is_string() && value.get<std::string>() == c.Value) return std::monostate{};
    allowed += (allowed.empty() ? "" : ", ") + c.Value;
  }
  return fail(writeJSON(value) + " is not a value of \"" + option.ID + "\" (" + allowed + ")");
}

void applyConfigInputs(Json& inputs, const std::vector<ConfigOption>& options,
                       const ConfigValues& values) {
  for (const ConfigOption& o : options) {
    auto value = values.find(o.ID);
    // Every option writes its input, including boolean options the client was never shown.
    inputs[o.Input] = value != values.end() ? value->second : o.Default;
  }
}

}  // namespace corvane
