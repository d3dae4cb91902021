// What a turn has shown of its run's texts: the follow of a dropped stream matches the stored
// messages against these, node by node and in order, so each must be one message as shown.
#include "bridge/turn_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

TEST(TurnRecordTest, TokensGrowTheirNodesOpenTextUntilItsMessageEnds) {
  struct Step {
    const char* node;
    const char* token;  // nullptr: the node's whole message came
    bool sent = true;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> want;      // node|content|open or closed|streamed or not
    std::vector<std::string> streamed;  // the nodes that nodeStreamed names, of "", "w" and "p"
  };
  const Case cases[] = {
      {"tokens of one node grow one text",
       {{"w", "Hel"}, {"w", "lo"}},
       {"w|Hello|open|streamed"},
       {"w"}},
      {"a message end closes the text; the node's next token begins another",
       {{"w", "Hel"}, {"w", nullptr}, {"w", "Next"}},
       {"w|Hel|closed|streamed", "w|Next|open|streamed"},
       {"w"}},
      {"each node grows its own text, in the order the texts began",
       {{"w", "a"}, {"p", "b"}, {"w", "c"}, {"p", nullptr}},
       {"w|ac|open|streamed", "p|b|closed|streamed"},
       {"w", "p"}},
      {"blank tokens are kept but mark nothing streamed until one is sent",
       {{"w", " ", false}, {"w", "\n", false}, {"p", " ", false}, {"p", "x"}},
       {"w| \n|open|not", "p| x|open|streamed"},
       {"p"}},
      {"a message end without text changes nothing", {{"w", nullptr}}, {}, {}},
      {"the unnamed node is never said to have streamed", {{"", "a"}}, {"|a|open|streamed"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnRecord record;
    for (const Step& step : c.steps) {
      if (step.token == nullptr) {
        record.noteMessageEnd(step.node);
      } else {
        record.noteToken(step.node, step.token, step.sent);
      }
    }
    std::vector<std::string> texts;
    for (const TurnRecord::Text& t : record.Texts) {
      texts.push_back(t.Node + "|" + t.Content + "|" + (t.Open ? "open" : "closed") + "|" +
                      (t.Streamed ? "streamed" : "not"));
    }
    EXPECT_EQ(texts, c.want);
    std::vector<std::string> streamed;
    for (const char* node : {"", "w", "p"}) {
      if (record.nodeStreamed(node)) streamed.push_back(node);
    }
    EXPECT_EQ(streamed, c.streamed);
  }
}

}  // namespace
}  // namespace corvane
