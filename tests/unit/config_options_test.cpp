/*
 * Checks how a JSON declaration of configuration options is parsed, shown to a client, validated
 * and written into a run's inputs. declared() parses one fixed three-option declaration. One test
 * follows it from defaults through configOptionsJSON, findConfigOption and applyConfigInputs, and
 * one checks the messages checkConfigValue gives for bad values. A table feeds malformed
 * declarations to parseConfigOptions and checks each one-line error prefix. The second argument to
 * parseConfigOptions names the input that carries the user's text, which no option may claim.
 */
#include "bridge/config_options.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Two selects, one with a default, and a boolean defaulting to true; each option's input is the
// run-input key its value is written to.
const char* const kDeclaration = R"([
  {"id": "model", "name": "Model", "category": "model", "input": "model",
   "description": "The model that answers",
   "values": [{"value": "fast", "name": "Fast"},
              {"value": "deep", "name": "Deep", "description": "Slower, thorough"}],
   "default": "deep"},
  {"id": "effort", "name": "Effort", "category": "thought_level", "input": "effort",
   "values": [{"value": "low", "name": "Low"}, {"value": "high", "name": "High"}]},
  {"id": "cite", "name": "Cite sources", "type": "boolean", "input": "cite", "default": true}
])";

// A parse failure is reported through EXPECT, and an empty list is returned in place of the
// options.
std::vector<ConfigOption> declared() {
  Expected<std::vector<ConfigOption>> options = parseConfigOptions(kDeclaration, "user_input");
  EXPECT_TRUE(options.ok()) << options.error().Text;
  return options.ok() ? options.value() : std::vector<ConfigOption>{};
}

TEST(ConfigOptionsTest, DeclarationBecomesWhatTheClientShowsAndTheRunGets) {
  const std::vector<ConfigOption> options = declared();
  ConfigValues values = defaultConfigValues(options);
  // Without a default, a select starts at its first value; a boolean at false.
  EXPECT_EQ(values, (ConfigValues{{"model", "deep"}, {"effort", "low"}, {"cite", true}}));
  // Changed after the defaults so the client JSON and applied inputs can be seen to follow the
  // stored values.
  values["effort"] = "high";

  // In the client form, values become options, a missing type becomes select and currentValue is
  // added, while input and default are left out; description appears only where it was declared.
  const Json model = Json::parse(R"({"id":"model","name":"Model","category":"model",
    "description":"The model that answers","type":"select","currentValue":"deep",
    "options":[{"value":"fast","name":"Fast"},
               {"value":"deep","name":"Deep","description":"Slower, thorough"}]})");
  const Json effort = Json::parse(R"({"id":"effort","name":"Effort","category":"thought_level",
    "type":"select","currentValue":"high",
    "options":[{"value":"low","name":"Low"},{"value":"high","name":"High"}]})");
  const Json cite = Json::parse(R"({"id":"cite","name":"Cite sources","type":"boolean",
    "currentValue":true})");
  EXPECT_EQ(configOptionsJSON(options, values, true), Json::array({model, effort, cite}));
  // A client that did not say it shows booleans never sees one, nor may it set one.
  EXPECT_EQ(configOptionsJSON(options, values, false), Json::array({model, effort}));
  // With booleans hidden, looking up the boolean id fails just like an unknown id.
  EXPECT_EQ(findConfigOption(options, "cite", false), nullptr);
  ASSERT_NE(findConfigOption(options, "cite", true), nullptr);
  EXPECT_EQ(findConfigOption(options, "nope", true), nullptr);

  // Each option writes its current value under its input, replacing what was there, and keys no
  // option owns, such as temperature, are kept.
  Json inputs{{"model", "from-extra-inputs"}, {"temperature", 0.2}};
  applyConfigInputs(inputs, options, values);
  EXPECT_EQ(inputs,
            Json({{"model", "deep"}, {"effort", "high"}, {"cite", true}, {"temperature", 0.2}}));
}

TEST(ConfigOptionsTest, ValuesAreCheckedAgainstTheDeclaration) {
  const std::vector<ConfigOption> options = declared();
  const ConfigOption& model = options[0];
  const ConfigOption& cite = options[2];
  EXPECT_TRUE(checkConfigValue(model, "fast").ok());
  EXPECT_TRUE(checkConfigValue(cite, false).ok());
  struct Case {
    const ConfigOption& option;
    Json value;
    std::string error;
  };
  // Select values must be strings matching exactly, case included, and the error lists the allowed
  // values in declared order. A boolean refuses the string "true".
  const Case cases[] = {
      {model, "slow", R"("slow" is not a value of "model" (fast, deep))"},
      {model, "Fast", R"("Fast" is not a value of "model" (fast, deep))"},
      {model, true, R"(true is not a value of "model" (fast, deep))"},
      {cite, "true", R"(the value of "cite" is true or false)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    Status got = checkConfigValue(c.option, c.value);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text, c.error);
  }
}

TEST(ConfigOptionsTest, MalformedDeclarationsAreRefusedWithWhatIsWrong) {
  const std::string select =
      R"("name":"Model","input":"model","values":[{"value":"a","name":"A"}])";
  struct Case {
    std::string text;
    std::string error;
  };
  // Errors name an option by its 1-based position until its id is known and by id after that, and
  // values are numbered the same way. Unknown keys are refused, so a misspelt key fails instead of
  // being ignored. Ids and input names must each be unique across options.
  const Case cases[] = {
      {"[", "not valid JSON: "},
      {R"({"id":"model"})", "must be a JSON list of options"},
      {"[5]", "option 1: not a JSON object"},
      {R"([{"name":"Model","input":"model","values":[{"value":"a","name":"A"}]}])",
       R"(option 1: "id" is required)"},
      {R"([{"id":"model",)" + select + R"(,"defualt":"a"}])",
       R"(option "model": unknown key "defualt")"},
      {R"([{"id":"model","name":"Model","input":"model"}])",
       R"(option "model": "values" must be a non-empty list)"},
      {R"([{"id":"model","name":"Model","input":"model","values":[{"value":"a"}]}])",
       R"(option "model": value 1: "name" is required)"},
      {R"([{"id":"model",)" + select + R"(,"default":"b"}])",
       R"(option "model": "default" "b" is not one of the values)"},
      {R"([{"id":"model",)" + select + R"(,"default":1}])",
       R"(option "model": "default" must be one of the values)"},
      {R"([{"id":"model","name":"Model","input":"model","values":[{"value":"a","name":"A"},5]}])",
       R"(option "model": value 2 is not a JSON object)"},
      {R"([{"id":"model","name":"Model","input":"model",)"
       R"("values":[{"value":"a","name":"A"},{"value":"a","name":"B"}]}])",
       R"(option "model": value "a" repeats)"},
      {R"([{"id":"x","name":"X","input":"x","type":"boolean","values":[]}])",
       R"(option "x": a boolean option has no "values")"},
      {R"([{"id":"model",)" + select + R"(,"category":"models"}])",
       R"(option "model": category "models" is not one of mode, model, model_config, )"
       R"(thought_level or a name that begins with "_")"},
      {R"([{"id":"model",)" + select + R"(,"type":"list"}])",
       R"(option "model": "type" must be "select" or "boolean")"},
      {R"([{"id":"x","name":"X","input":"x","type":"boolean","default":"yes"}])",
       R"(option "x": "default" must be true or false)"},
      {R"([{"id":"model",)" + select + R"(},{"id":"model",)" + select + "}]",
       R"(option "model": the id repeats)"},
      {R"([{"id":"model",)" + select +
           R"(},{"id":"other","name":"O","input":"model","type":"boolean"}])",
       R"(option "other": input "model" is set by another option too)"},
      {R"([{"id":"q","name":"Q","input":"user_input","type":"boolean"}])",
       R"(option "q": input "user_input" carries the user's text)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Expected<std::vector<ConfigOption>> got = parseConfigOptions(c.text, "user_input");
    ASSERT_FALSE(got.ok());
    // rfind at position 0 tests that the error text begins with the expected text, since invalid
    // JSON adds parser detail.
    EXPECT_EQ(got.error().Text.rfind(c.error, 0), 0u) << got.error().Text;
    EXPECT_EQ(got.error().Text.find('\n'), std::string::npos) << "one line";
  }
  // A custom category, and no options at all.
  EXPECT_TRUE(parseConfigOptions(R"([{"id":"m",)" + select + R"(,"category":"_tone"}])", "q").ok());
  EXPECT_TRUE(parseConfigOptions("[]", "user_input").ok());
}

}  // namespace
}  // namespace corvane
