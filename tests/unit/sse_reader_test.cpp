#include "service/sse_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

struct Outcome {
  std::vector<std::string> blocks;
  bool failed = false;
};

// Feeds stream in pieces of pieceSize bytes, stops at the first failure as a reader of the body
// does, then ends the body.
Outcome readInPieces(const std::string& stream, size_t pieceSize) {
  Outcome out;
  SseReader reader([&](const std::string& block) { out.blocks.push_back(block); });
  for (size_t at = 0; at < stream.size() && !out.failed; at += pieceSize) {
    out.failed = !reader.feed(std::string_view(stream).substr(at, pieceSize)).ok();
  }
  reader.finish();
  return out;
}

const size_t kPieceSizes[] = {1, 2, 7, 4096};

TEST(SseReaderTest, SplitsStreamIntoBlocks) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty body", "", {}},
      {"one event", "data: {}\n\n", {"data: {}"}},
      {"two events", "data: a\n\ndata: b\n\n", {"data: a", "data: b"}},
      {"lines of one event joined", "event: x\ndata: a\n\n", {"event: x\ndata: a"}},
      {"crlf line ends",
       "event: x\r\ndata: a\r\n\r\ndata: b\r\n\r\n",
       {"event: x\ndata: a", "data: b"}},
      {"last event lacks blank line", "data: a\n\ndata: b", {"data: a", "data: b"}},
      {"last event ends in one line feed", "data: a\n", {"data: a"}},
      {"runs of blank lines", "\n\n\ndata: a\n\n\n\n\ndata: b\n\n\n", {"data: a", "data: b"}},
      {"line of two blanks does not split", "data: a\n  \ndata: b\n\n", {"data: a\n  \ndata: b"}},
      {"block of blanks is trimmed to nothing", "  \n\n", {""}},
      {"block trimmed at both ends", " \tdata: a \n\n", {"data: a"}},
      {"lone cr stays in the line", "data: a\rb\n\n", {"data: a\rb"}},
      {"only the cr before lf is dropped", "data: a\r\r\nb\n\n", {"data: a\r\nb"}},
      {"cr at the very end dropped", "data: a\r", {"data: a"}},
      {"cr alone as last line ends the block", "data: a\n\r", {"data: a"}},
      {"crlf of the closing blank line", "data: a\n\r\ndata: b", {"data: a", "data: b"}},
  };
  for (const Case& c : cases) {
    for (size_t pieceSize : kPieceSizes) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(pieceSize));
      Outcome got = readInPieces(c.stream, pieceSize);
      EXPECT_FALSE(got.failed);
      EXPECT_EQ(got.blocks, c.want);
    }
  }
}

TEST(SseReaderTest, StopsAtOverlongLine) {
  const std::string longest(kSseMaxLineBytes - 1, 'x');  // fits with its line feed
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> want;
    bool wantFailed;
  };
  const Case cases[] = {
      {"longest line that fits",
       "data: a\n\n" + longest + "\n\ndata: b\n\n",
       {"data: a", longest, "data: b"},
       false},
      {"longest line as the last, without line feed", longest, {longest}, false},
      {"one byte over: earlier events kept, the line left out, the rest unread",
       "data: a\n\ndata: b\n" + longest + "y\ndata: c\n\ndata: d\n\n",
       {"data: a", "data: b"},
       true},
      {"cr counts toward the limit", "data: a\n\n" + longest + "\r\n\n", {"data: a"}, true},
      {"over the limit before any line feed", "data: a\n\n" + longest + "yyy", {"data: a"}, true},
  };
  // Megabyte lines fed byte by byte would only slow the suite; the small cases above cover the
  // cuts at line ends.
  for (const Case& c : cases) {
    for (size_t pieceSize : {size_t{7}, size_t{4096}, kSseInitialLineBytes + 1}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(pieceSize));
      Outcome got = readInPieces(c.stream, pieceSize);
      EXPECT_EQ(got.failed, c.wantFailed);
      ASSERT_EQ(got.blocks.size(), c.want.size());
      for (size_t i = 0; i < c.want.size(); ++i) {
        EXPECT_TRUE(got.blocks[i] == c.want[i]) << "block " << i << " differs";
      }
    }
  }
}

TEST(SseReaderTest, FailureIsFinal) {
  std::vector<std::string> blocks;
  SseReader reader([&](const std::string& block) { blocks.push_back(block); });
  Status first = reader.feed("data: a\n" + std::string(kSseMaxLineBytes, 'x'));
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().Text.find("1048576"), std::string::npos) << first.error().Text;
  EXPECT_FALSE(reader.feed("\ndata: b\n\n").ok());
  reader.finish();
  EXPECT_EQ(blocks, std::vector<std::string>{"data: a"});
}

TEST(SseReaderTest, ManyEventsInOrder) {
  std::string stream;
  std::vector<std::string> want;
  for (int i = 0; i < 5000; ++i) {
    want.push_back("data: {\"n\":" + std::to_string(i) + "}");
    stream += want.back() + (i % 2 ? "\r\n\r\n" : "\n\n");
  }
  for (size_t pieceSize : kPieceSizes) {
    SCOPED_TRACE("pieces of " + std::to_string(pieceSize));
    Outcome got = readInPieces(stream, pieceSize);
    EXPECT_FALSE(got.failed);
    EXPECT_EQ(got.blocks, want);
  }
}

}  // namespace
}  // namespace corvane
