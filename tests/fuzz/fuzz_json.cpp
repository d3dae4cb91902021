// The JSON writer: parse -> write -> parse gives the same value, and the output is one valid
// UTF-8 line.
#include <cmath>
#include <cstdlib>

#include "base/gojson.h"

using namespace corvane;

namespace {
// Values equal as the program sees them: numbers compared as doubles.
bool same(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Expected<Json> first = parseJSON(text);
  if (!first.ok()) return 0;
  std::string written = writeJSON(first.value());
  if (toValidUTF8(written) != written || written.find('\n') != std::string::npos) abort();
  Expected<Json> second = parseJSON(written);
  if (!second.ok() || !same(first.value(), second.value())) abort();
  if (indentJSON(text) && toValidUTF8(*indentJSON(text)) != *indentJSON(text)) abort();
  return 0;
}
