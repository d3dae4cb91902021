#include "cli/flag_set.h"

#include <algorithm>
#include <cstdint>

#include "base/text.h"

namespace corvane {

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

// Whether a flag's default is its type's zero value, which the listing does not show.
bool isZero(const FlagDef& def) {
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

}  // namespace

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    // An invalid sequence (overlong, a surrogate, past U+10FFFF, cut short) is one byte, shown
    // as its \x escape; the bytes after it are read afresh.
    const Rune rune = decodeRune(s, i);
    if (!rune.Valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i++;
      continue;
    }
    const char32_t r = rune.Code;
    const size_t n = rune.Size;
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

FlagSet::FlagSet(std::string setName, std::vector<FlagDef> flags)
    : name(std::move(setName)), defs(std::move(flags)) {
  std::sort(defs.begin(), defs.end(),
            [](const FlagDef& a, const FlagDef& b) { return a.Name < b.Name; });
  for (const FlagDef& def : defs) {
    FlagValue& v = values[def.Name];
    v.Text = def.Default;
    if (def.Kind == FlagKind::Int) parseInt(def.Default, v.Int);
    if (def.Kind == FlagKind::Bool) parseBool(def.Default, v.Bool);
  }
}

ParseOutcome FlagSet::parse(const std::vector<std::string>& args, std::vector<std::string>& rest,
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
    // A boolean takes only a joined value: "-stream false" sets it and leaves "false".
    if (def->Kind == FlagKind::Bool && !hasValue) {
      value = "true";
      hasValue = true;
    }
    if (!hasValue && i < args.size()) {
      value = args[i++];  // even when it begins with a dash
      hasValue = true;
    }
    if (!hasValue) return fail(err, "flag needs an argument: -" + flagName);
    if (ParseOutcome taken = set(*def, value, err); taken != ParseOutcome::Parsed) return taken;
  }
  rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseOutcome::Parsed;
}

ParseOutcome FlagSet::set(const FlagDef& def, const std::string& value, std::ostream& err) {
  FlagValue& target = values[def.Name];
  switch (def.Kind) {
    case FlagKind::Text:
      target.Text = value;
      return ParseOutcome::Parsed;
    case FlagKind::Bool:
      if (!parseBool(value, target.Bool)) {
        return fail(
            err, "invalid boolean value " + goQuote(value) + " for -" + def.Name + ": parse error");
      }
      return ParseOutcome::Parsed;
    case FlagKind::Int:
      break;
  }
  NumErr e = parseInt(value, target.Int);
  if (e != NumErr::None) {
    return fail(err, "invalid value " + goQuote(value) + " for flag -" + def.Name + ": " +
                         (e == NumErr::Range ? "value out of range" : "parse error"));
  }
  return ParseOutcome::Parsed;
}

void FlagSet::printListing(std::ostream& err) const {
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

const FlagDef* FlagSet::find(const std::string& flagName) const {
  for (const FlagDef& def : defs) {
    if (def.Name == flagName) return &def;
  }
  return nullptr;
}

ParseOutcome FlagSet::fail(std::ostream& err, const std::string& message) const {
  err << message << "\n";
  printListing(err);
  return ParseOutcome::Error;
}

}  // namespace corvane
