/*
 * Tests FlagSet as a copy of Go's flag package: parse reads arguments, leaves those after the last
 * flag in rest, writes any message and the usage listing to the error stream, and reports Help,
 * Error or Parsed. Every test builds a new set, because parsing stores values in the set read back
 * through text, integer and boolean. goQuote is tested on its own since error messages and listing
 * defaults quote values with it.
 */
#include "cli/flag_set.h"

#include <gtest/gtest.h>

#include <sstream>

namespace corvane {
namespace {

// A set with a flag of each kind, named like the program's own.
FlagSet testSet() {
  // Each entry gives name, kind, default text and usage. The default 50 shows in the listing,
  // while the empty text and the false boolean are zero values and are left out.
  return FlagSet("test", {
                             {"agent-name", FlagKind::Text, "", "Agent"},
                             {"limit", FlagKind::Int, "50", "Max messages"},
                             {"stream", FlagKind::Bool, "false", "Stream"},
                         });
}

// The listing the test set must print: entries sorted by name, a type word after every
// non-boolean, and help on an indented, tab-led line.
const std::string kTestListing =
    "Usage of test:\n"
    "  -agent-name string\n"
    "    \tAgent\n"
    "  -limit int\n"
    "    \tMax messages (default 50)\n"
    "  -stream\n"
    "    \tStream\n";

struct Parsed {
  ParseOutcome outcome;
  std::vector<std::string> rest;
  std::string err;
};

// Parses against a captured stream so both the outcome and the exact text written can be compared.
Parsed parse(FlagSet& set, const std::vector<std::string>& args) {
  std::ostringstream err;
  Parsed p;
  p.outcome = set.parse(args, p.rest, err);
  p.err = err.str();
  return p;
}

TEST(FlagSetTest, HelpWordsPrintTheListing) {
  // One or two dashes both work, a help word wins even with a value or after other flags, and
  // "--help" ends parsing before the unknown "-bogus" after it is looked at.
  const std::vector<std::vector<std::string>> forms = {
      {"-h"}, {"-help"}, {"--h"}, {"--help", "-bogus"}, {"-agent-name", "a", "-h=1"},
  };
  for (const auto& args : forms) {
    SCOPED_TRACE(testing::PrintToString(args));
    FlagSet set = testSet();
    Parsed p = parse(set, args);
    EXPECT_EQ(p.outcome, ParseOutcome::Help);
    EXPECT_EQ(p.err, kTestListing);
  }
}

TEST(FlagSetTest, ErrorsPrintMessageAndListing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Every error gives one message line followed by the full listing. Unknown flags are named with
  // a single dash whatever was typed. Three dashes, or an empty name before "=", are bad syntax. A
  // value one past the int64 maximum is out of range rather than a parse error.
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1", "-agent-name", "a"}, "flag provided but not defined: -bogus"},
      {{"-agent-name"}, "flag needs an argument: -agent-name"},
      {{"-limit"}, "flag needs an argument: -limit"},
      {{"-stream=yes"}, "invalid boolean value \"yes\" for -stream: parse error"},
      {{"-stream="}, "invalid boolean value \"\" for -stream: parse error"},
      {{"---agent-name=a"}, "bad flag syntax: ---agent-name=a"},
      {{"-=a"}, "bad flag syntax: -=a"},
      {{"--=a"}, "bad flag syntax: --=a"},
      {{"-limit", "abc"}, "invalid value \"abc\" for flag -limit: parse error"},
      {{"-limit=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -limit: value out of range"},
      // The value in the message is quoted as Go quotes it.
      {{"-limit=\"a\\\t\n"}, "invalid value \"\\\"a\\\\\\t\\n\" for flag -limit: parse error"},
  };
  // Each case gets a fresh set so no value from an earlier case is carried over.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FlagSet set = testSet();
    Parsed p = parse(set, c.args);
    EXPECT_EQ(p.outcome, ParseOutcome::Error);
    EXPECT_EQ(p.err, c.message + "\n" + kTestListing);
  }
}

// strconv.Quote: printable UTF-8 as it is, the rest escaped; invalid UTF-8 byte by byte.
TEST(FlagSetTest, QuotesLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Each case pairs raw input bytes with the quoted text expected back, including its surrounding
  // quotes.
  const Case cases[] = {
      {"", "\"\""},
      {"\"a\\\t\x01\x7f\xc3\xa9\xff\n", "\"\\\"a\\\\\\t\\x01\\x7f\xc3\xa9\\xff\\n\""},
      {"\xe2\x80\x8b\xc2\xa0\xf0\x9f\x98\x80", "\"\\u200b\\u00a0\xf0\x9f\x98\x80\""},
      {"\xed\xa0\x80\xf3\xb0\x80\x80", "\"\\xed\\xa0\\x80\\U000f0000\""},
      // Overlong forms, past U+10FFFF, cut short: each byte escaped, the next read afresh.
      {"\xc0\x80"
       "a",
       "\"\\xc0\\x80a\""},
      {"\xe0\x80\xaf", "\"\\xe0\\x80\\xaf\""},
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
      {"\xe2\x82"
       "a",
       "\"\\xe2\\x82a\""},
      {"\xf0\x9f\x98", "\"\\xf0\\x9f\\x98\""},
      {"\xe2\x82\xc3\xa9", "\"\\xe2\\x82\xc3\xa9\""},
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\"\\uffff\\U0010ffff\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(goQuote(c.in), c.want);
  }
}

TEST(FlagSetTest, IntegersParseLikeGo) {
  struct Case {
    std::string value;
    long long want;
    const char* error;  // nullptr when the value parses
  };
  // Accepted: a single leading sign, 0x, 0o and 0b prefixes in either case, a bare leading 0 for
  // octal, and underscores only between digits or right after a prefix. So "0_7" gives 7, while
  // "_1", "1_" and "1__0" fail. "08" fails because 8 is no octal digit.
  const Case cases[] = {
      {"5", 5, nullptr},
      {"+7", 7, nullptr},
      {"-0", 0, nullptr},
      {"0", 0, nullptr},
      {"0x1F", 31, nullptr},
      {"0X1f", 31, nullptr},
      {"-0x10", -16, nullptr},
      {"0o17", 15, nullptr},
      {"017", 15, nullptr},
      {"0b101", 5, nullptr},
      {"1_000", 1000, nullptr},
      {"0x_ff", 255, nullptr},
      {"0_7", 7, nullptr},
      {"9223372036854775807", 9223372036854775807LL, nullptr},
      {"-9223372036854775808", -9223372036854775807LL - 1, nullptr},
      {"", 0, "parse error"},
      {"+", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1.5", 0, "parse error"},
      {"1e3", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"--5", 0, "parse error"},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"0xffffffffffffffffff", 0, "value out of range"},
      // Go meets the overflow before the bad character and reports the range.
      {"99999999999999999999x", 0, "value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("value \"" + c.value + "\"");
    FlagSet set = testSet();
    // The extra word "id" stays in rest, and the error is cut at its first newline so only the
    // message, not the listing, is compared.
    Parsed p = parse(set, {"-limit=" + c.value, "id"});
    if (c.error) {
      EXPECT_EQ(p.outcome, ParseOutcome::Error);
      EXPECT_EQ(p.err.substr(0, p.err.find('\n')),
                "invalid value \"" + c.value + "\" for flag -limit: " + c.error);
    } else {
      EXPECT_EQ(p.outcome, ParseOutcome::Parsed) << p.err;
      EXPECT_EQ(set.integer("limit"), c.want);
    }
  }
}

TEST(FlagSetTest, BooleansTakeOnlyJoinedValues) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  };
  const Case cases[] = {
      {{"-stream"}, true},
      {{"-stream=1"}, true},
      {{"-stream=t"}, true},
      {{"-stream=T"}, true},
      {{"-stream=true"}, true},
      {{"-stream=TRUE"}, true},
      {{"-stream=True"}, true},
      {{"-stream=0"}, false},
      {{"-stream=f"}, false},
      {{"-stream=F"}, false},
      {{"-stream=false"}, false},
      {{"-stream=FALSE"}, false},
      {{"-stream=False"}, false},
      // A separate word is no value: the flag is set and the word ends flag parsing.
      {{"-stream", "false", "-bogus"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FlagSet set = testSet();
    // The boolean follows a text flag with its value, so parsing continues past one flag before it
    // reaches the boolean.
    std::vector<std::string> args = {"-agent-name", "a"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Parsed p = parse(set, args);
    EXPECT_EQ(p.outcome, ParseOutcome::Parsed) << p.err;
    EXPECT_EQ(set.boolean("stream"), c.want);
  }
}

TEST(FlagSetTest, FlagSyntaxAndWhereParsingStops) {
  struct Case {
    std::vector<std::string> args;
    std::string agentName;
    std::vector<std::string> rest;
  };
  // A text flag takes the next word even when it starts with a dash, and a repeated flag keeps its
  // last value. Parsing stops at the first word that is not a flag, including "-" and the empty
  // string, which stay in rest. "--" is dropped and ends parsing.
  const Case cases[] = {
      {{"-agent-name", "-x"}, "-x", {}},  // the next word, even with a dash
      {{"--agent-name=a=b"}, "a=b", {}},
      {{"-agent-name", "a", "--agent-name", "b"}, "b", {}},
      {{"-agent-name", "a", "--", "-bogus"}, "a", {"-bogus"}},  // "--" is consumed
      {{"-agent-name", "a", "-", "-bogus"}, "a", {"-", "-bogus"}},
      {{"-agent-name", "a", "", "-bogus"}, "a", {"", "-bogus"}},
      {{"-agent-name", "a", "serve", "-bogus"}, "a", {"serve", "-bogus"}},
      {{"-stream", "false"}, "", {"false"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FlagSet set = testSet();
    Parsed p = parse(set, c.args);
    EXPECT_EQ(p.outcome, ParseOutcome::Parsed) << p.err;
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(set.text("agent-name"), c.agentName);
    EXPECT_EQ(p.rest, c.rest);
  }
}

// Sorted by name; a type word for all but booleans; a one-letter boolean's help on its own line;
// lines of the help indented alike; defaults shown unless zero or secret, text ones quoted.
TEST(FlagSetTest, ListingFollowsGo) {
  // The fifth field marks token as secret, so its default is left out of the listing though the
  // value is still read back. The count default 0 is zero and hidden. The boolean v defaulting to
  // true is shown, and since its name is one letter its help stays on the flag's line. The url
  // default is quoted with goQuote, and each line of its two-line help is indented alike.
  FlagSet set("prog", {
                          {"z", FlagKind::Text, "", "Last"},
                          {"v", FlagKind::Bool, "true", "Verbose"},
                          {"count", FlagKind::Int, "0", "How many"},
                          {"token", FlagKind::Text, "s3cret", "Token", true},
                          {"url", FlagKind::Text, "http://\"x\"", "Where\nand how"},
                      });
  std::ostringstream err;
  set.printListing(err);
  EXPECT_EQ(err.str(),
            "Usage of prog:\n"
            "  -count int\n"
            "    \tHow many\n"
            "  -token string\n"
            "    \tToken\n"
            "  -url string\n"
            "    \tWhere\n"
            "    \tand how (default \"http://\\\"x\\\"\")\n"
            "  -v\tVerbose (default true)\n"
            "  -z string\n"
            "    \tLast\n");
  EXPECT_EQ(set.text("token"), "s3cret");
}

}  // namespace
}  // namespace corvane
