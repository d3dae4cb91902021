#include "service/sse_reader.h"

#include <cstring>

#include "base/text.h"

namespace corvane {

namespace {

// The longest line that still fits the buffer together with its line feed.
constexpr size_t kLongestLine = kSseMaxLineBytes - 1;

Failure lineTooLong() {
  return fail("SSE line exceeds " + std::to_string(kSseMaxLineBytes) + " bytes");
}

}  // namespace

SseReader::SseReader(BlockHandler h) : onBlock(std::move(h)) {
  line.reserve(kSseInitialLineBytes);
}

Status SseReader::feed(std::string_view bytes) {
  if (tooLong) return lineTooLong();
  while (!bytes.empty()) {
    const void* found = std::memchr(bytes.data(), '\n', bytes.size());
    if (!found) {
      // The line goes on in a later piece. Checking here, before the line feed arrives, keeps
      // the buffer within the limit however long the line grows.
      if (line.size() + bytes.size() > kLongestLine) {
        tooLong = true;
        line.clear();
        return lineTooLong();
      }
      line.append(bytes);
      return std::monostate{};
    }
    size_t end = static_cast<const char*>(found) - bytes.data();
    if (line.size() + end > kLongestLine) {
      tooLong = true;
      line.clear();
      return lineTooLong();
    }
    std::string_view whole = bytes.substr(0, end);
    if (!line.empty()) {
      line.append(whole);
      whole = line;
    }
    if (!whole.empty() && whole.back() == '\r') whole.remove_suffix(1);
    takeLine(whole);
    line.clear();
    bytes.remove_prefix(end + 1);
  }
  return std::monostate{};
}

void SseReader::finish() {
  if (!tooLong && !line.empty()) {
    std::string_view last = line;
    if (last.back() == '\r') last.remove_suffix(1);
    takeLine(last);
  }
  line.clear();
  // The end of the body closes a block that is still open, as a blank line would.
  takeLine({});
}

void SseReader::takeLine(std::string_view text) {
  if (!text.empty()) {
    block.append(text);
    block.push_back('\n');
    return;
  }
  if (block.empty()) return;
  // Trim in place so the block's buffer is reused for the next event.
  std::string_view trimmed = trimSpace(block);
  size_t start = trimmed.data() - block.data();
  block.resize(start + trimmed.size());
  block.erase(0, start);
  onBlock(block);
  block.clear();
}

}  // namespace corvane
