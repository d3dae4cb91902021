/*
 * Checks trimSpace, hasNonSpace and truncate on byte strings that mix ASCII, multi-byte UTF-8 and
 * malformed sequences.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

// Only whole UTF-8 sequences of Unicode white space are trimmed, and only from the ends. A lone or
// cut lead byte stays, so in "\xc2\xc2\xa0" only the last two bytes form a no-break space and the
// first \xc2 is kept.
TEST(TextTest, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii white space", " \t\n\v\f\r a b \r\n", "a b"},
      {"only white space", " \n\t ", ""},
      {"inner space kept", "a \u3000 b", "a \u3000 b"},
      {"latin-1 spaces", "\u0085\u00a0x\u00a0\u0085", "x"},
      {"wide spaces", "\u1680\u2000\u200a\u202f\u205f\u3000x\u2028\u2029", "x"},
      {"zero width space is no white space", "\u200bx\u200b", "\u200bx\u200b"},
      {"no-break-like but not space", "\u2060x", "\u2060x"},
      {"invalid byte is no white space", " \xff \xc2", "\xff \xc2"},
      {"cut space sequence stays", "\xe2\x80x\xe2\x80", "\xe2\x80x\xe2\x80"},
      {"continuation after a space lead", "\xc2\xc2\xa0", "\xc2"},
      {"multi-byte text kept", " h\u00e9llo \U0001F600 ", "h\u00e9llo \U0001F600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimSpace(c.in), c.want);
    // hasNonSpace must agree with trimming: it is true exactly when trimSpace leaves something.
    EXPECT_EQ(hasNonSpace(c.in), !c.want.empty());
  }
}

TEST(TextTest, TruncateCutsBytes) {
  EXPECT_EQ(truncate("hello", 3), "hel");
  EXPECT_EQ(truncate("hi", 3), "hi");
  // truncate counts bytes, not characters, so cutting the two-byte é at 1 leaves its lead byte
  // alone.
  EXPECT_EQ(truncate("\u00e9", 1), "\xc3");
}

}  // namespace
}  // namespace corvane
