// text.h: small text helpers shared by several units.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// One character read from UTF-8 text. An invalid or cut sequence reads as one invalid byte, so
// every such byte becomes its own U+FFFD, as Go's utf8.DecodeRune and its JSON codec count them.
struct Rune {
  char32_t Code = 0;
  size_t Size = 1;
  bool Valid = false;
};

inline bool isContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// The character that starts at byte i of s (i < s.size()). Inline: the JSON writer calls it for
// every character it writes.
inline Rune decodeRune(std::string_view s, size_t i) {
  auto byte = [&](size_t k) -> unsigned char { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = byte(0);
  size_t left = s.size() - i;
  if (c < 0x80) return {c, 1, true};
  if (c < 0xC2) return {};
  if (c < 0xE0) {
    if (left < 2 || !isContinuation(byte(1))) return {};
    return {char32_t((c & 0x1F) << 6 | (byte(1) & 0x3F)), 2, true};
  }
  if (c < 0xF0) {
    if (left < 3) return {};
    // E0 must not encode what fits in two bytes; ED must not encode a surrogate.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (byte(1) < lo || byte(1) > hi || !isContinuation(byte(2))) return {};
    return {char32_t((c & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F)), 3, true};
  }
  if (c < 0xF5) {
    if (left < 4) return {};
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (byte(1) < lo || byte(1) > hi || !isContinuation(byte(2)) || !isContinuation(byte(3))) {
      return {};
    }
    return {char32_t((c & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 |
                     (byte(3) & 0x3F)),
            4, true};
  }
  return {};
}

// The first maxLen bytes of s, or all of s when shorter; no marker, and the cut may fall inside
// a multi-byte character.
inline std::string truncate(std::string_view s, size_t maxLen) {
  return std::string(s.substr(0, maxLen));
}

// s without leading and trailing white space: ASCII white space and the other Unicode white
// space characters (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). Invalid UTF-8 is never white space.
std::string_view trimSpace(std::string_view s);

// True when s holds a character that is not white space in the sense of trimSpace.
inline bool hasNonSpace(std::string_view s) {
  return !trimSpace(s).empty();
}

}  // namespace corvane
