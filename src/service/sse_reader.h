// sse_reader.h: splits a Server-Sent Events body into event blocks.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace corvane {

constexpr size_t kSseInitialLineBytes = 64 * 1024;
constexpr size_t kSseMaxLineBytes = 1024 * 1024;  // a line with its line end must fit

class SseReader {
 public:
  // Receives one block: the event's non-empty lines joined by line feeds, white space trimmed
  // from both ends.
  using BlockHandler = std::function<void(const std::string& block)>;
  explicit SseReader(BlockHandler onBlock);
  // Takes the next bytes of the body, cut anywhere; calls onBlock for each block whose closing
  // blank line has arrived. Fails once a line outgrows kSseMaxLineBytes; feed nothing after.
  Status feed(std::string_view bytes);
  // End of body (or of reading): hands over the last line and a block that had no closing
  // blank line. A line that was too long is left out.
  void finish();

 private:
  void takeLine(std::string_view line);
  BlockHandler onBlock;
  std::string line, block;
  bool tooLong = false;
};

}  // namespace corvane
