#include "sse_reader.h"

namespace corvane {
SseReader::SseReader(BlockHandler h) : onBlock(std::move(h)) {}
Status SseReader::feed(std::string_view) { return std::monostate{}; }
void SseReader::finish() {}
void SseReader::takeLine(std::string_view) {}
}  // namespace corvane
