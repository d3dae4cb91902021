// The SSE reader fed arbitrary bytes cut at arbitrary points must yield the same blocks as when
// fed in one piece.
#include <cstdlib>
#include <string>
#include <vector>

#include "service/sse_reader.h"

using namespace corvane;

namespace {
std::vector<std::string> blocksOf(const std::string& body, const std::vector<size_t>& cuts) {
  std::vector<std::string> blocks;
  SseReader reader([&](const std::string& block) { blocks.push_back(block); });
  size_t at = 0;
  bool ok = true;
  for (size_t cut : cuts) {
    if (!ok) break;
    size_t n = std::min(cut, body.size() - at);
    ok = reader.feed(std::string_view(body).substr(at, n)).ok();
    at += n;
  }
  if (ok && at < body.size()) ok = reader.feed(std::string_view(body).substr(at)).ok();
  reader.finish();
  blocks.push_back(ok ? "<ok>" : "<failed>");
  return blocks;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first bytes choose the cut points; the rest is the body.
  size_t ncuts = data[0] % 8;
  if (size < 1 + ncuts) return 0;
  std::vector<size_t> cuts;
  for (size_t i = 0; i < ncuts; i++) cuts.push_back(data[1 + i] % 64 + 1);
  std::string body(reinterpret_cast<const char*>(data + 1 + ncuts), size - 1 - ncuts);
  if (blocksOf(body, cuts) != blocksOf(body, {body.size()})) abort();
  return 0;
}
