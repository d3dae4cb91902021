// A thread's stored history as the service answers it, read for the replay and the follow.
#include "service/history.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// decodeHistory keeps only the messages and node_executions arrays. Each null item becomes an
// empty object, and a null or absent list, or a null document, becomes an empty array. Key letter
// case is ignored, and other members such as thread_id are dropped.
TEST(HistoryTest, DecodesBothListsWithNullsAsEmpty) {
  struct Case {
    const char* name;
    const char* text;
    const char* messages;
    const char* nodeExecutions;
  };
  const Case cases[] = {
      {"both lists, other members aside",
       R"({"messages":[{"type":"human","content":"q"}],"node_executions":[{"nodes":["n"]}],
           "thread_id":"t"})",
       R"([{"type":"human","content":"q"}])", R"([{"nodes":["n"]}])"},
      {"null items are empty objects", R"({"messages":[null,{"a":1}],"node_executions":[null]})",
       R"([{},{"a":1}])", "[{}]"},
      {"null and missing lists are empty", R"({"messages":null})", "[]", "[]"},
      {"a null history is empty", "null", "[]", "[]"},
      {"keys in other letter case", R"({"Messages":[{"a":1}],"Node_Executions":[{"b":2}]})",
       R"([{"a":1}])", R"([{"b":2}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expected<History> history = decodeHistory(c.text);
    // Asserting ends the case before value() is read from a failed result, and prints the error
    // text.
    ASSERT_TRUE(history.ok()) << history.error().Text;
    EXPECT_EQ(history.value().Messages, Json::parse(c.messages));
    EXPECT_EQ(history.value().NodeExecutions, Json::parse(c.nodeExecutions));
  }
}

// A history that is not wholly understood is refused whole, so that none of it is shown in part.
TEST(HistoryTest, RefusesAHistoryItCannotReadWhole) {
  // Wrong shapes are refused with a message naming the JSON kind found and the field and item
  // where it was met. A top-level list is refused too, although it is valid JSON.
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // nullptr: the JSON parser's own words
  };
  const Case cases[] = {
      {"not JSON", "<html>", nullptr},
      {"cut short", R"({"messages":[{"type":"hu)", nullptr},
      {"a list", "[]", "json: cannot unmarshal array into a record object"},
      {"messages not a list", R"({"messages":{"type":"human"}})",
       "json: cannot unmarshal object into field messages of type array"},
      {"a message that is no object", R"({"messages":[{"type":"human"},5]})",
       "json: cannot unmarshal number into an item of field messages of type object"},
      {"a run that is no object", R"({"messages":[],"node_executions":[{},"x"]})",
       "json: cannot unmarshal string into an item of field node_executions of type object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expected<History> history = decodeHistory(c.text);
    ASSERT_FALSE(history.ok());
    // Only the shape errors are compared word for word; the parser's own text for bad JSON is left
    // unpinned.
    if (c.error != nullptr) {
      EXPECT_EQ(history.error().Text, c.error);
    }
  }
}

}  // namespace
}  // namespace corvane
