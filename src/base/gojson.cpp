#include "base/gojson.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "base/text.h"

namespace corvane {

namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";
// The writer spells U+FFFD as an escape, as Go's encoder does for each invalid byte.
constexpr std::string_view kReplacementEscape = "\\ufffd";

// What the string writer does with each ASCII byte: 0 copies it, anything else is the letter of
// its short escape, or 'u' for a \u00XX escape.
struct AsciiEscapes {
  char Table[128] = {};
  constexpr AsciiEscapes() {
    for (int c = 0; c < 0x20; ++c) Table[c] = 'u';
    Table[int('\b')] = 'b';
    Table[int('\f')] = 'f';
    Table[int('\n')] = 'n';
    Table[int('\r')] = 'r';
    Table[int('\t')] = 't';
    Table[int('"')] = '"';
    Table[int('\\')] = '\\';
    // HTML-sensitive characters, so the output is safe to embed in a page.
    Table[int('<')] = 'u';
    Table[int('>')] = 'u';
    Table[int('&')] = 'u';
  }
};
constexpr AsciiEscapes kEscapes;

// The escape the writer puts in place of a character above ASCII, "" when it is copied.
std::string_view escapeOf(const Rune& r) {
  if (!r.Valid) return kReplacementEscape;
  // Valid JSON, but each ends a line in JavaScript.
  if (r.Code == 0x2028) return "\\u2028";
  if (r.Code == 0x2029) return "\\u2029";
  return {};
}

void appendUnicodeEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(buf, sizeof buf);
}

// The shortest decimal digits that read back as d, with d = 0.DIGITS x 10^(Exponent + 1), i.e.
// Exponent is the power of ten of the first digit.
struct Digits {
  char Buf[32];
  int Count = 0;
  int Exponent = 0;
  bool Negative = false;
};

// The digits of d rounded to precision significant digits, and their exponent. snprintf rounds
// correctly (glibc does), which std::to_chars for doubles would too, but that arrived only in
// g++ 11 and the release is built with g++ 10.
Digits roundedDigits(double d, int precision) {
  char text[40];
  int n = std::snprintf(text, sizeof text, "%.*e", precision - 1, d);
  const char* end = text + std::max(0, std::min(n, int(sizeof text) - 1));
  Digits digits;
  const char* p = text;
  if (*p == '-') {
    digits.Negative = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits.Buf[digits.Count++] = *p;
  }
  ++p;  // 'e'
  bool negativeExponent = *p == '-';
  ++p;  // sign
  int exponent = 0;
  std::from_chars(p, end, exponent);
  digits.Exponent = negativeExponent ? -exponent : exponent;
  return digits;
}

bool readsBackAs(const Digits& digits, double d) {
  char text[48];
  std::snprintf(text, sizeof text, "%s%c.%.*se%d", digits.Negative ? "-" : "", digits.Buf[0],
                digits.Count - 1, digits.Buf + 1, digits.Exponent);
  return std::strtod(text, nullptr) == d;
}

// The digits one unit in the last place up or down (delta +1 or -1), trailing zeros dropped.
Digits stepped(Digits digits, int delta) {
  int i = digits.Count - 1;
  if (delta > 0) {
    while (i >= 0 && digits.Buf[i] == '9') digits.Buf[i--] = '0';
    if (i < 0) {  // 9.99 -> 10.00: one digit more in front
      std::memmove(digits.Buf + 1, digits.Buf, size_t(digits.Count));
      digits.Buf[0] = '1';
      ++digits.Exponent;
    } else {
      ++digits.Buf[i];
    }
  } else {
    while (i >= 0 && digits.Buf[i] == '0') digits.Buf[i--] = '9';
    if (i < 0) return digits;  // zero
    --digits.Buf[i];
    if (digits.Buf[0] == '0') {  // 1.00 -> 9.99 of the power of ten below
      std::memmove(digits.Buf, digits.Buf + 1, size_t(digits.Count - 1));
      digits.Buf[digits.Count - 1] = '9';
      --digits.Exponent;
    }
  }
  while (digits.Count > 1 && digits.Buf[digits.Count - 1] == '0') --digits.Count;
  return digits;
}

// The shortest digits that read back as d and, of those, the nearest to d, as Go's strconv
// picks them. The correctly rounded digits of the first precision that reads back are those,
// except next to a power of two, where the doubles below d lie closer than those above: there
// the nearest digits may fall outside d's interval while the next ones up or down lie within.
Digits shortestDigits(double d) {
  int binaryExponent = 0;
  const bool powerOfTwo = std::abs(std::frexp(d, &binaryExponent)) == 0.5;
  for (int precision = 1; precision < 17; ++precision) {
    Digits rounded = roundedDigits(d, precision);
    if (readsBackAs(rounded, d)) return rounded;
    if (!powerOfTwo) continue;
    for (int delta : {1, -1}) {
      Digits next = stepped(rounded, delta);
      if (next.Count <= precision && readsBackAs(next, d)) return next;
    }
  }
  return roundedDigits(d, 17);  // 17 significant digits always read back
}

void appendFixed(std::string& out, const Digits& d) {
  if (d.Negative) out += '-';
  if (d.Exponent < 0) {
    out += "0.";
    out.append(size_t(-d.Exponent - 1), '0');
    out.append(d.Buf, d.Count);
    return;
  }
  int whole = d.Exponent + 1;
  if (d.Count <= whole) {
    out.append(d.Buf, d.Count);
    out.append(size_t(whole - d.Count), '0');
    return;
  }
  out.append(d.Buf, whole);
  out += '.';
  out.append(d.Buf + whole, d.Count - whole);
}

// d.ddde±XX, the exponent with at least minDigits digits.
void appendExponentForm(std::string& out, const Digits& d, int minDigits) {
  if (d.Negative) out += '-';
  out += d.Buf[0];
  if (d.Count > 1) {
    out += '.';
    out.append(d.Buf + 1, d.Count - 1);
  }
  out += 'e';
  out += d.Exponent < 0 ? '-' : '+';
  char buf[8];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::abs(d.Exponent));
  (void)ec;
  for (int pad = minDigits - int(end - buf); pad > 0; --pad) out += '0';
  out.append(buf, end);
}

constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53

void appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Whole numbers that a double holds exactly print as themselves; -0 takes the long way.
  if (d == std::trunc(d) && std::abs(d) <= kExactIntegerLimit && (d != 0 || !std::signbit(d))) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(d));
    (void)ec;
    out.append(buf, end);
    return;
  }
  double magnitude = std::abs(d);
  Digits digits = shortestDigits(d);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    // Negative exponents lose their leading zero (1e-7), large ones keep two digits (1e+21).
    appendExponentForm(out, digits, digits.Exponent < 0 ? 1 : 2);
  } else {
    appendFixed(out, digits);
  }
}

double numberOf(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    return static_cast<double>(v.get<std::int64_t>());
  }
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  return v.get<double>();
}

void appendScalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      appendJSONString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      appendDouble(out, numberOf(v));
      return;
    default:
      out += "null";
      return;
  }
}

// Go's strconv.FormatFloat(f, 'g', -1, 64): the exponent form when the first digit's power of
// ten is below -4 or at least 6.
void appendPlainNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
    return;
  }
  Digits digits = shortestDigits(d);
  if (digits.Exponent < -4 || digits.Exponent >= 6) {
    appendExponentForm(out, digits, 2);
  } else {
    appendFixed(out, digits);
  }
}

// One open container of an iterative walk over a value.
struct Frame {
  const Json* Container;
  Json::const_iterator Next;
};

std::string_view kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of the \uXXXX escape at s[i], or -1 when s[i] does not start one.
int escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!isHex(s[k])) return -1;
    unit = unit * 16 + (s[k] <= '9' ? s[k] - '0' : (s[k] | 0x20) - 'a' + 10);
  }
  return unit;
}

// Collects a repaired copy of a text only once the first repair is needed; most texts need none.
class Repairs {
 public:
  explicit Repairs(std::string_view text) : text(text) {}
  void replace(size_t at, size_t length, std::string_view with) {
    if (!started) {
      copy.reserve(text.size() + 16);
      started = true;
    }
    copy.append(text.substr(copied, at - copied));
    copy.append(with);
    copied = at + length;
  }
  std::string_view result() {
    if (!started) return text;
    copy.append(text.substr(copied));
    copied = text.size();
    return copy;
  }

 private:
  std::string_view text;
  std::string copy;
  size_t copied = 0;
  bool started = false;
};

// Makes a text acceptable to the strict parser where Go's decoder is lenient: inside strings,
// invalid UTF-8 bytes and unpaired surrogate escapes stand for U+FFFD. Counts nesting on the way,
// since the parser itself has no depth limit. Returns the text to parse, or a failure.
Expected<std::string_view> repairForParse(std::string_view text, Repairs& repairs) {
  int depth = 0;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '[' || c == '{') {
      if (++depth > kMaxJSONDepth) {
        return fail("exceeded max depth of " + std::to_string(kMaxJSONDepth));
      }
      ++i;
      continue;
    }
    if (c == ']' || c == '}') {
      if (depth > 0) --depth;
      ++i;
      continue;
    }
    if (c != '"') {
      ++i;
      continue;
    }
    // Inside a string, up to its closing quote.
    ++i;
    while (i < n) {
      unsigned char b = static_cast<unsigned char>(text[i]);
      if (b == '"') {
        ++i;
        break;
      }
      if (b == '\\') {
        int unit = escapedUnit(text, i);
        if (unit < 0xD800 || unit > 0xDFFF) {
          i += unit < 0 ? 2 : 6;  // a malformed escape is left for the parser to reject
          continue;
        }
        int low = escapedUnit(text, i + 6);
        if (unit <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
          continue;
        }
        repairs.replace(i, 6, kReplacementEscape);
        i += 6;
        continue;
      }
      if (b < 0x80) {
        ++i;
        continue;
      }
      Rune r = decodeRune(text, i);
      if (!r.Valid) repairs.replace(i, 1, kReplacementChar);
      i += r.Size;
    }
  }
  return repairs.result();
}

std::string parserMessage(const char* what) {
  std::string_view text = what;
  // nlohmann prefixes "[json.exception.parse_error.101] "; the id means nothing to a reader.
  if (text.starts_with("[json.exception.")) {
    size_t close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

bool isJSONSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void appendNewline(std::string& out, int depth) {
  out += '\n';
  out.append(size_t(depth) * 2, ' ');
}

// Copies the string token that starts at text[i] (its opening quote), escapes kept as they are,
// with the characters the writer always escapes escaped. Returns the index after the token.
size_t copyStringToken(std::string& out, std::string_view text, size_t i) {
  out += '"';
  ++i;
  size_t start = i;
  auto flush = [&] { out.append(text.substr(start, i - start)); };
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') break;
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '<' || c == '>' || c == '&') {
      flush();
      appendUnicodeEscape(out, c);
      start = ++i;
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    Rune r = decodeRune(text, i);
    std::string_view escape = escapeOf(r);
    if (!escape.empty()) {
      flush();
      out += escape;
      start = i + r.Size;
    }
    i += r.Size;
  }
  flush();
  out += '"';
  return i + 1;
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Expected<Json> parseJSON(std::string_view text) {
  // Go's decoder takes no byte order mark; nlohmann would skip one silently.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("invalid character at start of value: BOM");
  // nlohmann stops reading at a NUL byte as if the text ended there, which would accept
  // "1\0garbage"; a raw NUL is never valid JSON, in a string or outside one.
  if (text.find('\0') != std::string_view::npos) return fail("invalid character '\\x00'");
  Repairs repairs(text);
  Expected<std::string_view> repaired = repairForParse(text, repairs);
  if (!repaired.ok()) return repaired.error();
  std::string_view input = repaired.value();
  try {
    // The parser rejects trailing data and numbers beyond the double range itself.
    return Json::parse(input.begin(), input.end());
  } catch (const Json::exception& e) {
    return fail(parserMessage(e.what()));
  }
}

void appendJSONString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t start = 0, i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      char escape = kEscapes.Table[c];
      if (escape == 0) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      if (escape == 'u') {
        appendUnicodeEscape(out, c);
      } else {
        out += '\\';
        out += escape;
      }
      start = ++i;
      continue;
    }
    Rune r = decodeRune(s, i);
    std::string_view escape = escapeOf(r);
    if (!escape.empty()) {
      out.append(s.data() + start, i - start);
      out += escape;
      start = i + r.Size;
    }
    i += r.Size;
  }
  out.append(s.data() + start, n - start);
  out += '"';
}

void appendJSON(std::string& out, const Json& v) {
  // An explicit stack: a value may nest kMaxJSONDepth levels deep.
  std::vector<Frame> stack;
  const Json* current = &v;
  for (;;) {
    if (current->is_object() || current->is_array()) {
      bool isObject = current->is_object();
      if (current->empty()) {
        out += isObject ? "{}" : "[]";
      } else {
        out += isObject ? '{' : '[';
        stack.push_back({current, current->begin()});
      }
    } else {
      appendScalar(out, *current);
    }
    // Move on to the next value still to be written, closing finished containers.
    for (;;) {
      if (stack.empty()) return;
      Frame& top = stack.back();
      if (top.Next == top.Container->end()) {
        out += top.Container->is_object() ? '}' : ']';
        stack.pop_back();
        continue;
      }
      if (top.Next != top.Container->begin()) out += ',';
      if (top.Container->is_object()) {
        appendJSONString(out, top.Next.key());
        out += ':';
      }
      current = &*top.Next;
      ++top.Next;
      break;
    }
  }
}

std::string writeJSON(const Json& v) {
  std::string out;
  appendJSON(out, v);
  return out;
}

std::string formatNumber(double d) {
  std::string out;
  appendDouble(out, d);
  return out;
}

std::optional<std::string> indentJSON(std::string_view text) {
  if (!parseJSON(text).ok()) return std::nullopt;
  // The text is valid JSON from here on, so a token's first byte tells its kind.
  std::string out;
  out.reserve(text.size() * 2);
  int depth = 0;
  bool opened = false;  // a container just opened: its first line waits, it may be empty
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (isJSONSpace(c)) {
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      if (depth > 0) --depth;
      if (!opened) appendNewline(out, depth);
      opened = false;
      out += c;
      ++i;
      continue;
    }
    if (opened) {
      appendNewline(out, depth);
      opened = false;
    }
    if (c == '{' || c == '[') {
      out += c;
      ++depth;
      opened = true;
      ++i;
    } else if (c == ',') {
      out += ',';
      appendNewline(out, depth);
      ++i;
    } else if (c == ':') {
      out += ": ";
      ++i;
    } else if (c == '"') {
      i = copyStringToken(out, text, i);
    } else {
      // A number or a literal, copied as received.
      size_t start = i;
      while (i < text.size() && !isJSONSpace(text[i]) && text[i] != ',' && text[i] != ']' &&
             text[i] != '}') {
        ++i;
      }
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0, i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = decodeRune(s, i);
    if (!r.Valid) {
      out.append(s.substr(start, i - start));
      out += kReplacementChar;
      start = i + 1;
    }
    i += r.Size;
  }
  out.append(s.substr(start));
  return out;
}

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string textOf(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

const Json* field(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(name);
  if (exact != obj.end() && !exact->is_null()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!it->is_null() && asciiEqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

RecordReader::RecordReader(const Json& o) : obj(o) {
  // A record reads from an object; null is an empty record.
  if (!obj.is_object() && !obj.is_null()) {
    error = "json: cannot unmarshal " + std::string(kindOf(obj)) + " into a record object";
  }
}

std::string RecordReader::text(std::string_view name) {
  const Json* v = field(obj, name);
  if (!v) return "";
  if (!v->is_string()) {
    mismatch(name, *v, "string");
    return "";
  }
  return v->get<std::string>();
}

long long RecordReader::integer(std::string_view name) {
  const Json* v = field(obj, name);
  if (!v) return 0;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u <= std::uint64_t(std::numeric_limits<long long>::max())) return static_cast<long long>(u);
  } else if (v->is_number_integer()) {
    return v->get<std::int64_t>();
  }
  // A fraction, an exponent (read as a double) or a value beyond 64 bits does not fit.
  mismatch(name, *v, "int64");
  return 0;
}

std::optional<Json> RecordReader::any(std::string_view name) {
  const Json* v = field(obj, name);
  if (!v) return std::nullopt;
  return *v;
}

const Json* RecordReader::list(std::string_view name) {
  const Json* v = field(obj, name);
  if (!v) return nullptr;
  if (!v->is_array()) {
    mismatch(name, *v, "array");
    return nullptr;
  }
  return v;
}

const Json* RecordReader::object(std::string_view name) {
  const Json* v = field(obj, name);
  if (!v) return nullptr;
  if (!v->is_object()) {
    mismatch(name, *v, "object");
    return nullptr;
  }
  return v;
}

void RecordReader::mismatch(std::string_view name, const Json& v, std::string_view want) {
  if (!error.empty()) return;
  error = "json: cannot unmarshal ";
  error += kindOf(v);
  error += " into field ";
  error += name;
  error += " of type ";
  error += want;
}

std::string plainText(const Json* v) {
  if (!v) return "<nil>";
  std::string out;
  std::vector<Frame> stack;
  const Json* current = v;
  for (;;) {
    switch (current->type()) {
      case Json::value_t::object:
        out += "map[";
        stack.push_back({current, current->begin()});
        break;
      case Json::value_t::array:
        out += '[';
        stack.push_back({current, current->begin()});
        break;
      case Json::value_t::string:
        out += current->get_ref<const std::string&>();
        break;
      case Json::value_t::boolean:
        out += current->get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        appendPlainNumber(out, numberOf(*current));
        break;
      default:
        out += "<nil>";
        break;
    }
    for (;;) {
      if (stack.empty()) return out;
      Frame& top = stack.back();
      if (top.Next == top.Container->end()) {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (top.Next != top.Container->begin()) out += ' ';
      if (top.Container->is_object()) {
        out += top.Next.key();
        out += ':';
      }
      current = &*top.Next;
      ++top.Next;
      break;
    }
  }
}

}  // namespace corvane
