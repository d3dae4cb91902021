#include "gojson.h"

namespace corvane {
Expected<Json> parseJSON(std::string_view text) {
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return fail("invalid JSON");
  return v;
}
std::string writeJSON(const Json& v) { return v.dump(); }
void appendJSON(std::string& out, const Json& v) { out += v.dump(); }
void appendJSONString(std::string& out, std::string_view s) { out += Json(std::string(s)).dump(); }
std::string formatNumber(double d) { return Json(d).dump(); }
std::optional<std::string> indentJSON(std::string_view text) {
  auto v = nlohmann::ordered_json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v.dump(2);
}
std::string toValidUTF8(std::string_view s) { return std::string(s); }
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
std::string textOf(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}
const Json* field(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  return v && !v->is_null() ? v : nullptr;
}
RecordReader::RecordReader(const Json& o) : obj(o) {}
std::string RecordReader::text(std::string_view name) { return textOf(obj, name); }
long long RecordReader::integer(std::string_view name) {
  const Json* v = field(obj, name);
  return v && v->is_number_integer() ? v->get<long long>() : 0;
}
std::optional<Json> RecordReader::any(std::string_view name) {
  const Json* v = field(obj, name);
  if (!v) return std::nullopt;
  return *v;
}
const Json* RecordReader::list(std::string_view name) {
  const Json* v = field(obj, name);
  return v && v->is_array() ? v : nullptr;
}
const Json* RecordReader::object(std::string_view name) {
  const Json* v = field(obj, name);
  return v && v->is_object() ? v : nullptr;
}
void RecordReader::mismatch(std::string_view, const Json&, std::string_view) {}
std::string plainText(const Json* v) { return v ? v->dump() : "<nil>"; }
}  // namespace corvane
