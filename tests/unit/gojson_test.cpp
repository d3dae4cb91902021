/*
 * Tests a JSON layer that reproduces Go's encoding/json output and strictness on top of a Json
 * value type. writeJSON and appendJSON write compact text with keys in byte order, HTML characters
 * escaped, invalid UTF-8 replaced by U+FFFD, and every number formatted as a double. parseJSON
 * rejects what Go rejects and limits nesting to kMaxJSONDepth. indentJSON reformats text, keeping
 * member order and number spelling. The lookups member, textOf, field and RecordReader differ in
 * case folding and in how they treat wrong kinds, and plainText prints values in Go's %v style.
 */
#include "base/gojson.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace corvane {
namespace {

// Records a test failure and returns a null Json when the text does not parse, so the caller's
// later expectations still run instead of crashing on a missing value.
Json parsed(std::string_view text) {
  Expected<Json> v = parseJSON(text);
  EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error().Text);
  return v.ok() ? v.value() : Json();
}

TEST(GoJSONTest, WriterEscapesStrings) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "hello", R"("hello")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other control bytes", std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"html characters", "<a href=\"x\">&</a>",
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"DEL and non-ASCII pass", "\x7f\u00e9\u4e16\U0001F600", "\"\x7f\u00e9\u4e16\U0001F600\""},
      {"lone invalid byte", "a\xffz", R"("a\ufffdz")"},
      {"cut sequence: one replacement per byte", "\xE2\x82", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong slash", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"invalid byte before a valid character", "\x80\u00e9", "\"\\ufffd\u00e9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writeJSON(Json(c.in)), c.want);
    std::string appended = "x";
    // The string form must append to existing text and match writeJSON exactly, so the two paths
    // cannot drift apart.
    appendJSONString(appended, c.in);
    EXPECT_EQ(appended, "x" + c.want);
  }
}

TEST(GoJSONTest, WriterWritesEveryNumberAsADouble) {
  struct Case {
    const char* name;
    Json in;
    std::string want;
  };
  // Numbers go through double, so integers past 2^53 round; 9007199254740993 gives
  // 9007199254740992. Fixed notation holds from 1e-6 up to below 1e21. Outside that range the
  // exponent carries its sign with no padding, as in 1e+21 and 1e-7. Infinity is written as null.
  const Case cases[] = {
      {"integer", Json(1), "1"},
      {"whole double has no fraction", Json(1.0), "1"},
      {"fraction", Json(1.5), "1.5"},
      {"negative", Json(-42), "-42"},
      {"zero", Json(0), "0"},
      {"negative zero", Json(-0.0), "-0"},
      {"just below 1e21 stays fixed", Json(1e20), "100000000000000000000"},
      {"1e21 switches to exponent form", Json(1e21), "1e+21"},
      {"large exponent", Json(-1.5e300), "-1.5e+300"},
      {"1e-6 stays fixed", Json(0.000001), "0.000001"},
      {"below 1e-6: exponent without leading zero", Json(1e-7), "1e-7"},
      {"two-digit negative exponent", Json(2.5e-10), "2.5e-10"},
      {"smallest denormal", Json(5e-324), "5e-324"},
      {"int64 beyond 2^53 rounds", Json(123456789012345678LL), "123456789012345680"},
      {"2^53+1 rounds to 2^53", Json(9007199254740993LL), "9007199254740992"},
      {"uint64 max", Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709552000"},
      {"shortest round trip", Json(0.1 + 0.2), "0.30000000000000004"},
      {"not finite", Json(std::numeric_limits<double>::infinity()), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writeJSON(c.in), c.want);
    EXPECT_EQ(formatNumber(c.in.get<double>()), c.want);
  }
}

#if defined(__cpp_lib_to_chars)
// The digits of a number as written, without sign, point, exponent or leading zeros.
std::string significantDigits(std::string_view text) {
  std::string digits;
  for (char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return digits;
}

TEST(GoJSONTest, WriterPicksTheDigitsOfTheShortestRoundTrip) {
  // The release is built with a compiler whose library cannot format doubles, so the writer
  // finds the digits itself; they must be those of std::to_chars's shortest form, which Go's
  // strconv also picks. Powers of two are where the two could part.
  std::vector<double> values;
  // The fixed seed makes the random doubles the same on every run. Bit-casting raw 64-bit words
  // covers every exponent; the NaN and infinity patterns are filtered out.
  std::mt19937_64 random(42);
  for (int i = 0; i < 50000; ++i) {
    double d = std::bit_cast<double>(random());
    if (std::isfinite(d)) values.push_back(d);
  }
  // Every power of two from the smallest denormal 2^-1074 to 2^1023.
  for (int e = -1074; e <= 1023; ++e) values.push_back(std::ldexp(1.0, e));
  for (double d : {0.1, 0.3, 1e23, 5e-324, 1.7976931348623157e308, 9007199254740993.0}) {
    values.push_back(d);
  }
  int wrong = 0;
  for (double d : values) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    ASSERT_EQ(ec, std::errc());
    std::string written = formatNumber(d);
    // Both the digits and the round trip through strtod must hold, since matching digits alone
    // would not catch a misplaced exponent.
    if (significantDigits(written) != significantDigits(std::string_view(buf, end - buf)) ||
        std::strtod(written.c_str(), nullptr) != d) {
      // Only the first five mismatches are printed, so a broken formatter does not flood the
      // output; the count is still checked below.
      if (++wrong <= 5) ADD_FAILURE() << written << " for " << std::string_view(buf, end - buf);
    }
  }
  EXPECT_EQ(wrong, 0);
}
#endif

TEST(GoJSONTest, WriterIsCompactWithKeysInByteOrder) {
  // Byte order puts "" first, then "B" before "a" because uppercase letters sort below lowercase,
  // and nested objects are sorted the same way.
  Json v = parsed(R"({"b": 1, "a": [true, null, {}, []], "B": {"y": "2", "x": false}, "": 0})");
  EXPECT_EQ(writeJSON(v), R"({"":0,"B":{"x":false,"y":"2"},"a":[true,null,{},[]],"b":1})");

  // Keys are escaped like any string, and appendJSON adds to what is there.
  std::string out = "id=";
  appendJSON(out, Json{{"<k>", "v"}});
  EXPECT_EQ(out, R"(id={"\u003ck\u003e":"v"})");
}

TEST(GoJSONTest, ParserReadsBadTextInStringsAsReplacementCharacters) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // the decoded string
  };
  const std::string r = "\xEF\xBF\xBD";
  // Each invalid byte and each lone surrogate escape becomes one U+FFFD. With two high surrogates
  // the first is lone and replaced, while the second pairs with the low one. An escaped backslash
  // makes the following "u" plain text.
  const Case cases[] = {
      {"invalid byte",
       "\"a\xff"
       "b\"",
       "a" + r + "b"},
      {"cut sequence before the quote", "\"\xE2\x82\"", r + r},
      {"encoded surrogate", "\"\xED\xA0\x80\"", r + r + r},
      {"lone high surrogate", R"("a\ud800b")", "a" + r + "b"},
      {"lone low surrogate", R"("\udc00")", r},
      {"high surrogate before a plain escape", R"("\uD800\u0041")", r + "A"},
      {"two high surrogates then a low one", R"("\ud83d\ud83d\ude00")", r + "\U0001F600"},
      {"valid pair", R"("\ud83d\ude00")", "\U0001F600"},
      {"escaped backslash before u is no escape", R"("\\ud800")", "\\ud800"},
      {"valid text untouched", "\"caf\u00e9 \\\" [\"", "caf\u00e9 \" ["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json v = parsed(c.in);
    ASSERT_TRUE(v.is_string());
    EXPECT_EQ(v.get<std::string>(), c.want);
  }
  // Keys are strings too.
  Json obj = parsed("{\"k\xff\": 1}");
  // The invalid byte in the key is replaced on parsing and then written raw, since the replacement
  // character is valid UTF-8.
  EXPECT_EQ(writeJSON(obj), "{\"k\xEF\xBF\xBD\":1}");
}

TEST(GoJSONTest, ParserRejectsWhatGoRejects) {
  struct Case {
    const char* name;
    std::string in;
  };
  // Beyond plain syntax errors, a number that overflows a double, a byte order mark, a comment, a
  // raw control or NUL byte, and any data after the single value all make parsing fail.
  const Case cases[] = {
      {"empty", ""},
      {"white space only", " \n "},
      {"two values", "{} {}"},
      {"trailing data", "1 x"},
      {"trailing comma", "[1,]"},
      {"unclosed", R"({"a":1)"},
      {"number out of range", "1e400"},
      {"negative number out of range", "[-1e400]"},
      {"control byte in a string", "\"a\x01\""},
      {"invalid byte outside strings", "[1]\xff"},
      {"byte order mark", "\xEF\xBB\xBF{}"},
      {"bad escape", R"("\x")"},
      {"short unicode escape", R"("\u12")"},
      {"comment", "{} // no"},
      {"NUL after a value", std::string("9\0x", 3)},
      {"NUL after a container", std::string("[1]\0", 4)},
      {"NUL in a string", std::string("\"a\0\"", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expected<Json> v = parseJSON(c.in);
    ASSERT_FALSE(v.ok());
    EXPECT_FALSE(v.error().Text.empty());
    // The message must be the layer's own and not carry the bracketed exception prefix of the
    // underlying library.
    EXPECT_EQ(v.error().Text.find("[json.exception"), std::string::npos) << v.error().Text;
  }
}

TEST(GoJSONTest, ParserAcceptsSurroundingWhiteSpaceAndKeepsValues) {
  // 1e-400 underflows to 0 and is accepted, unlike 1e400, and -0.0 keeps its sign when written as
  // "-0".
  Json v = parsed(" \t\r\n{\"a\": [1, 1.5, -0.0, 1e-400, \"x\", true, null]}\r\n ");
  EXPECT_EQ(writeJSON(v), R"({"a":[1,1.5,-0,0,"x",true,null]})");
  EXPECT_TRUE(parsed("null").is_null());
}

TEST(GoJSONTest, ParserLimitsNestingWithoutRecursion) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Exactly kMaxJSONDepth nested arrays must parse, and writeJSON and plainText must both
  // reproduce them unchanged.
  std::string deepest = nested(kMaxJSONDepth);
  Expected<Json> ok = parseJSON(deepest);
  ASSERT_TRUE(ok.ok());
  // The writer walks it without recursion as well.
  EXPECT_EQ(writeJSON(ok.value()), deepest);
  EXPECT_EQ(plainText(&ok.value()), deepest);

  EXPECT_FALSE(parseJSON(nested(kMaxJSONDepth + 1)).ok());
  // A million open brackets must fail through the depth check rather than by exhausting the stack.
  EXPECT_FALSE(parseJSON(std::string(1000000, '[')).ok());
  std::string objects;
  // The loop runs kMaxJSONDepth + 1 times, so these objects are one level too deep, like the
  // arrays above.
  for (int i = 0; i <= kMaxJSONDepth; ++i) objects += "{\"a\":";
  EXPECT_FALSE(parseJSON(objects + "1" + std::string(kMaxJSONDepth + 1, '}')).ok());
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(parseJSON("\"" + std::string(kMaxJSONDepth + 1, '[') + "\"").ok());
}

TEST(GoJSONTest, WrittenValuesParseBackEqual) {
  const char* texts[] = {
      R"({"id":7,"method":"session/prompt","params":{"prompt":[{"type":"text","text":"hi <b>"}]}})",
      R"([1e21,1e-7,0.1,-3,"\u2028",{"nested":{"deep":[[],{}]}},"é😀",false])",
      R"("line\nbreak\ttab\u0001")",
      "\"bad \xff byte\"",
  };
  // After one parse and write, the text is stable. Parsing the output gives an equal value and
  // writing it again gives identical text; the invalid byte is replaced on the first parse, so
  // later rounds see only valid text.
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Json first = parsed(text);
    std::string written = writeJSON(first);
    Json second = parsed(written);
    EXPECT_EQ(first, second);
    EXPECT_EQ(writeJSON(second), written);
  }
}

TEST(GoJSONTest, IndentKeepsOrderNumbersAndEscapesTheWriterWay) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"members in the order received, numbers as sent", R"({"b":1.50,"a":1e2, "c" : -0})",
       "{\n  \"b\": 1.50,\n  \"a\": 1e2,\n  \"c\": -0\n}"},
      {"empty containers", R"({"o":{},"l":[ ]})", "{\n  \"o\": {},\n  \"l\": []\n}"},
      {"nested", R"([{"k":[1,{"x":null}]},true])",
       "[\n  {\n    \"k\": [\n      1,\n      {\n        \"x\": null\n      }\n    ]\n  },\n  "
       "true\n]"},
      {"html characters escaped, escapes kept", R"({"h":"<a>&\"\u00e9\n"})",
       "{\n  \"h\": \"\\u003ca\\u003e\\u0026\\\"\\u00e9\\n\"\n}"},
      {"separators and bad bytes", "[\"a\u2028b\u2029\xff\"]",
       "[\n  \"a\\u2028b\\u2029\\ufffd\"\n]"},
      {"top-level number", " 1.50 ", "1.50"},
      {"top-level string", "\"x<y\"", "\"x\\u003cy\""},
      {"top-level literal", "null", "null"},
      {"empty object", " {} ", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> got = indentJSON(c.in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  // Empty text, an unclosed object, non-JSON and two top-level values all give no result.
  for (const char* bad : {"", "{", "not json", "[1] [2]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(indentJSON(bad).has_value());
  }
}

TEST(GoJSONTest, LooseReadersMatchKeysExactly) {
  // member and textOf match keys exactly. textOf returns "" for a missing key, a non-string value
  // or a non-object, and member returns a present null as a pointer to null, unlike field below.
  Json v = parsed(R"({"name":"x","Other":"y","n":3,"nil":null})");
  EXPECT_EQ(textOf(v, "name"), "x");
  EXPECT_EQ(textOf(v, "other"), "");  // loose reading never folds case
  EXPECT_EQ(textOf(v, "n"), "");      // not a string
  EXPECT_EQ(textOf(v, "missing"), "");
  ASSERT_NE(member(v, "nil"), nullptr);
  EXPECT_TRUE(member(v, "nil")->is_null());
  EXPECT_EQ(member(v, "missing"), nullptr);
  EXPECT_EQ(member(Json::array({1}), "0"), nullptr);
  EXPECT_EQ(textOf(Json("name"), "name"), "");
}

TEST(GoJSONTest, FieldsMatchIgnoringCaseWithExactPreferred) {
  // Candidates for a folded match are taken in byte order. For "SESSIONID" both "sessionId" and
  // "sessionid" fold equal, and "sessionId" sorts first since 'I' is below 'i'.
  Json v = parsed(R"({"sessionid":"folded","sessionId":"exact","ID":7,"cwd":null,"CWD":"/x"})");
  struct Case {
    const char* name;
    std::string want;  // written form of the field, "" for none
  };
  const Case cases[] = {
      {"sessionId", R"("exact")"},  // exact wins over a folded match
      {"SESSIONID", R"("exact")"},  // no exact match: the first folded one in byte order
      {"id", "7"},
      {"cwd", R"("/x")"},  // null counts as missing, so a folded match fills the field
      {"title", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json* f = field(v, c.name);
    EXPECT_EQ(f ? writeJSON(*f) : "", c.want);
  }
  // A member holding null counts as absent, and a non-object has no fields.
  EXPECT_EQ(field(Json{{"a", nullptr}}, "a"), nullptr);
  EXPECT_EQ(field(Json::array(), "a"), nullptr);
}

TEST(GoJSONTest, RecordReaderKeepsFirstErrorAndLeavesWrongKindsEmpty) {
  // The number under sessionId fails the text read and records the error. Later reads still work,
  // with case folding, as "method" finding "Method" shows. Wrong kinds read as 0 or nullptr, and
  // the first error is never replaced.
  Json v = parsed(R"({"sessionId":5,"Method":"m","limit":3.0,"list":{},"obj":[],"any":false})");
  RecordReader r(v);
  EXPECT_EQ(r.text("sessionId"), "");
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.firstError(), "json: cannot unmarshal number into field sessionId of type string");
  EXPECT_EQ(r.text("method"), "m");
  EXPECT_EQ(r.integer("limit"), 0);
  EXPECT_EQ(r.list("list"), nullptr);
  EXPECT_EQ(r.object("obj"), nullptr);
  EXPECT_EQ(r.any("any"), Json(false));
  EXPECT_EQ(r.any("missing"), std::nullopt);
  EXPECT_EQ(r.firstError(), "json: cannot unmarshal number into field sessionId of type string");

  Json record = parsed(R"({"total":12,"messages":[],"result":{},"id":null})");
  RecordReader good(record);
  EXPECT_EQ(good.integer("total"), 12);
  EXPECT_NE(good.list("messages"), nullptr);
  EXPECT_NE(good.object("result"), nullptr);
  // any treats a present null the same as a missing key.
  EXPECT_EQ(good.any("id"), std::nullopt);
  EXPECT_EQ(good.text("missing"), "");
  EXPECT_FALSE(good.failed());

  // A null record is empty; any other non-object fails.
  Json null;
  EXPECT_FALSE(RecordReader(null).failed());
  Json list = Json::array();
  EXPECT_TRUE(RecordReader(list).failed());
}

TEST(GoJSONTest, RecordReaderIntegersAreIntegerLiteralsInRange) {
  struct Case {
    const char* literal;
    long long want;
    bool ok;
  };
  // Only plain integer literals inside the long long range are accepted. "3.0", "1e3", a quoted
  // number and a boolean all fail and read as 0.
  const Case cases[] = {
      {"0", 0, true},
      {"-12", -12, true},
      {"9223372036854775807", std::numeric_limits<long long>::max(), true},
      {"-9223372036854775808", std::numeric_limits<long long>::min(), true},
      {"9223372036854775808", 0, false},
      {"-9223372036854775809", 0, false},
      {"3.0", 0, false},
      {"1e3", 0, false},
      {"\"5\"", 0, false},
      {"true", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    Json v = parsed(std::string(R"({"n":)") + c.literal + "}");
    RecordReader r(v);
    EXPECT_EQ(r.integer("n"), c.want);
    EXPECT_EQ(r.failed(), !c.ok) << r.firstError();
  }
}

TEST(GoJSONTest, PlainTextPrintsLikeGoValueFormatting) {
  struct Case {
    const char* json;
    std::string want;
  };
  // Number form as the cases show: fixed while the decimal exponent is from -4 to 5, so 123456 and
  // 0.0001 stay fixed. Otherwise it uses an exponent of at least two digits, so 1234567 gives
  // 1.234567e+06 and 0.00001 gives 1e-05. Objects print as map[...] with keys sorted and items
  // separated by spaces, lists in brackets, null as <nil>, and strings unquoted.
  const Case cases[] = {
      {R"("text stays <as is>")", "text stays <as is>"},
      {"5", "5"},
      {"0.5", "0.5"},
      {"-2.25", "-2.25"},
      {"123456", "123456"},
      {"1e6", "1e+06"},
      {"1234567", "1.234567e+06"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"0.000015", "1.5e-05"},
      {"1e21", "1e+21"},
      {"1e100", "1e+100"},
      {"-0.0", "-0"},
      {"true", "true"},
      {"null", "<nil>"},
      {R"({"code":5})", "map[code:5]"},
      {R"({"b":[1,"x",null],"a":{"y":false,"x":{}}})", "map[a:map[x:map[] y:false] b:[1 x <nil>]]"},
      {"[]", "[]"},
      {R"([[1,2],["a b"]])", "[[1 2] [a b]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Json v = parsed(c.json);
    EXPECT_EQ(plainText(&v), c.want);
  }
  // A null pointer prints the same as a JSON null.
  EXPECT_EQ(plainText(nullptr), "<nil>");
}

TEST(GoJSONTest, ToValidUTF8ReplacesEachInvalidByte) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string r = "\xEF\xBF\xBD";
  // A cut multi-byte sequence gives one replacement per byte present, so three leading bytes of a
  // four-byte sequence give three.
  const Case cases[] = {
      {"", ""},
      {"plain \u00e9\U0001F600", "plain \u00e9\U0001F600"},
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r + r},
      {"\xF0\x9F\x98", r + r + r},
      {"x\xC3", "x" + r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(toValidUTF8(c.in), c.want);
  }
}

}  // namespace
}  // namespace corvane
