// gojson.h: the program's JSON rules. One compact writer for every output line, readers for
// loose values (string-keyed objects of arbitrary values, numbers as doubles) and for typed
// records, the indented form of the terminal commands, and the plain-text form of a value.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace corvane {

// A loose JSON value. Objects keep their keys in byte order, which is also the order the writer
// uses. Integers may be held as integers, but every number is written as a double.
using Json = nlohmann::json;

// Nesting deeper than this is a decoding error, never a stack overflow.
constexpr int kMaxJSONDepth = 10000;

// Parses one JSON text (surrounding white space allowed, nothing after the value). Invalid UTF-8
// bytes and lone surrogate escapes inside strings are read as U+FFFD. Fails on invalid JSON,
// trailing data, nesting deeper than kMaxJSONDepth, or a number out of the double range.
Expected<Json> parseJSON(std::string_view text);

// Writes v compactly on one line: object keys in byte order, every number as a double in its
// shortest round-trip form (exponent form below 1e-6 and from 1e21 up), strings escaped with
// <, >, & as \u003c, \u003e, \u0026, U+2028/U+2029 as \u2028/\u2029 and invalid UTF-8 as U+FFFD.
std::string writeJSON(const Json& v);
void appendJSON(std::string& out, const Json& v);
void appendJSONString(std::string& out, std::string_view s);
// A double in the writer's form: 1, 0.5, 1e+21, 1e-7.
std::string formatNumber(double d);

// Re-indents a JSON text with two spaces per level, members in the order received and numbers
// exactly as received; strings are escaped by the writer's rules. Empty when text is not valid
// JSON.
std::optional<std::string> indentJSON(std::string_view text);

// s with every invalid UTF-8 sequence replaced by U+FFFD.
std::string toValidUTF8(std::string_view s);

// Loose reading: the member key of obj when obj is an object and the member exists (null
// included); else nullptr. Keys match exactly.
const Json* member(const Json& obj, std::string_view key);
// The member key of obj when it is a string, else "".
std::string textOf(const Json& obj, std::string_view key);

// Typed-record reading: the member whose key matches name, an exact match preferred over one
// that differs only in letter case. nullptr when obj is no object, the key is missing, or its
// value is null (null leaves a field empty).
const Json* field(const Json& obj, std::string_view name);

// Reads the fields of one typed record. A value of the wrong kind leaves its field empty and
// marks the decoding failed (first error kept), as a tolerant decoder that goes on does.
class RecordReader {
 public:
  explicit RecordReader(const Json& obj);
  std::string text(std::string_view name);
  // Integer field: a number without fraction or exponent in the 64-bit range.
  long long integer(std::string_view name);
  // Any value; nullopt when missing or null.
  std::optional<Json> any(std::string_view name);
  // A list field; nullopt when missing or null, or of the wrong kind (then failed()).
  const Json* list(std::string_view name);
  // An object field; nullptr when missing or null, or of the wrong kind (then failed()).
  const Json* object(std::string_view name);
  bool failed() const { return !error.empty(); }
  // The first decoding error, "" when none.
  const std::string& firstError() const { return error; }

 private:
  void mismatch(std::string_view name, const Json& v, std::string_view want);
  const Json& obj;
  std::string error;
};

// The plain text form of a value, as Go's %v prints a decoded value: strings unchanged, numbers
// in shortest form with exponent form when the decimal exponent is below -4 or 6 and above
// (1e+06, 1.5e-05), true/false, objects as map[k:v k:v] with keys in byte order, lists as [a b],
// null or nothing as <nil>.
std::string plainText(const Json* v);

}  // namespace corvane
