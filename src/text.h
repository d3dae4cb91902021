// text.h: small text helpers shared by several units.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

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
