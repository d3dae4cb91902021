/*
 * Checks how prompt content blocks become the user's text and how a thread title is cut from it.
 * extractPromptText joins text blocks and "[@name](uri)" mentions with newlines and trims the
 * joined body at both ends. It then appends each embedded text resource, in order, as a context
 * block after a blank line. threadTitle takes the first line that has text, trimmed, and caps it
 * at 80 bytes without splitting a UTF-8 character.
 */
#include "bridge/prompt_text.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

// A mention's name is the block's name, or else the last path segment before any query or
// fragment: a directory's segment for a trailing slash, or the whole uri when it has no path. Blob
// resources give only the mention. Blocks without a string uri, images, audio, non-objects and
// text blocks without text give nothing, while an empty text keeps its empty line. A top-level
// text member wins over the block's type.
TEST(PromptTextTest, UserTextOfContentBlocks) {
  struct Case {
    const char* name;
    const char* blocks;
    std::string want;
  };
  // Traced: "Fix", the mention and "please" become three lines. The resource text "int main(){}\n"
  // sits inside its context block with one more newline before </context>, which leaves a blank
  // line. In the next case, "and " keeps its trailing space, since trimming touches only the ends
  // of the whole body.
  const Case cases[] = {
      // What an editor sends for "Fix @m.c please" with embedded context on.
      {"embedded text resource",
       R"([{"type":"text","text":"Fix"},
           {"type":"resource","resource":{"uri":"file:///w/m.c","text":"int main(){}\n"}},
           {"type":"text","text":"please"}])",
       "Fix\n[@m.c](file:///w/m.c)\nplease\n\n<context ref=\"file:///w/m.c\">\nint main(){}\n\n"
       "</context>"},
      {"contexts follow in order, after the trim",
       R"([{"type":"resource","resource":{"uri":"file:///a","text":"A","mimeType":"text/plain"}},
           {"type":"text","text":"and "},
           {"type":"resource","resource":{"uri":"file:///b","text":""}}])",
       "[@a](file:///a)\nand \n[@b](file:///b)\n\n<context ref=\"file:///a\">\nA\n</context>"
       "\n\n<context ref=\"file:///b\">\n\n</context>"},
      {"link with a name",
       R"([{"type":"text","text":"Explain"},
           {"type":"resource_link","name":"a.rs","uri":"file:///w/src/a.rs#L3"}])",
       "Explain\n[@a.rs](file:///w/src/a.rs#L3)"},
      {"link without a name takes the last path segment",
       R"([{"type":"resource_link","uri":"file:///w/src/a.rs?x=1#L3"},
           {"type":"resource_link","name":"","uri":"zed:///agent/thread/0f3a"}])",
       "[@a.rs](file:///w/src/a.rs?x=1#L3)\n[@0f3a](zed:///agent/thread/0f3a)"},
      {"directory link names its directory", R"([{"type":"resource_link","uri":"file:///w/src/"}])",
       "[@src](file:///w/src/)"},
      {"uri without a path is its own name",
       R"([{"type":"resource_link","uri":"https://example.com"},
           {"type":"resource_link","uri":"https://example.com/?q=a/b"},
           {"type":"resource_link","uri":"file:///"}])",
       "[@https://example.com](https://example.com)\n"
       "[@https://example.com/?q=a/b](https://example.com/?q=a/b)\n[@file:///](file:///)"},
      {"blob resource gives only its mention",
       R"([{"type":"resource","resource":{"uri":"file:///w/logo.png","blob":"iVBORw0K"}}])",
       "[@logo.png](file:///w/logo.png)"},
      {"resource or link without a uri gives nothing",
       R"([{"type":"text","text":"a"},
           {"type":"resource","resource":{"text":"lost"}},
           {"type":"resource","resource":{"uri":7,"text":"lost"}},
           {"type":"resource"},
           {"type":"resource_link","name":"n"},
           {"type":"text","text":"b"}])",
       "a\nb"},
      {"image and audio give nothing",
       R"([{"type":"image","data":"AAAA","mimeType":"image/png","uri":"file:///w/i.png"},
           {"type":"audio","data":"AAAA","mimeType":"audio/wav"},
           {"type":"text","text":"hi"}])",
       "hi"},
      {"top-level text wins over the block's type",
       R"([{"type":"resource_link","text":"x","uri":"file:///w/a"},
           {"type":"resource","text":"y","resource":{"uri":"file:///w/b","text":"lost"}}])",
       "x\ny"},
      {"text blocks: empty keeps its line, missing gives nothing, ends trimmed",
       R"([{"type":"text","text":" a "},{"type":"text","text":""},{"type":"text"},
           {"type":"text","text":"b\u00a0"},5,"text",null])",
       "a \n\nb"},
      {"nothing usable", R"([{"type":"image","data":"AAAA"}])", ""},
      {"not a list", R"({"type":"text","text":"a"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json blocks = Json::parse(c.blocks);
    EXPECT_EQ(extractPromptText(&blocks), c.want);
  }
  // A null pointer gives empty text, as does a value that is not a list.
  EXPECT_EQ(extractPromptText(nullptr), "");
}

TEST(PromptTextTest, TitleIsTheFirstLineWithTextCutAtACharacter) {
  const std::string eighty(80, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Traced: 79 'x' plus "é" (2 bytes) would end at byte 81, so the cut falls before it and "…" is
  // appended. 76 'x' plus a 4-byte emoji ends exactly at 80 and stays, and the ellipsis marks the
  // dropped "z". Exactly 80 bytes get no ellipsis. Trimming also removes \r, tab and U+3000.
  const Case cases[] = {
      {"first line", "Fix the parser\nin m.c", "Fix the parser"},
      {"blank lines skipped, line trimmed", "\n \t\r\n\u3000 Explain @a.rs \r\nmore",
       "Explain @a.rs"},
      {"no line with text", " \n\t\n", ""},
      {"empty", "", ""},
      {"80 bytes kept whole", eighty + "\nnext", eighty},
      {"81 bytes cut to 80", eighty + "y", eighty + "\u2026"},
      {"cut before a character that would cross 80", std::string(79, 'x') + "\u00e9tait",
       std::string(79, 'x') + "\u2026"},
      {"four-byte character ending at 80 kept", std::string(76, 'x') + "\U0001F600z",
       std::string(76, 'x') + "\U0001F600\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(threadTitle(c.text), c.want);
  }
}

}  // namespace
}  // namespace corvane
