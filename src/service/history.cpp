#include "service/history.h"

#include <utility>

namespace corvane {

namespace {

// The items are moved out of list, not copied: a history may be tens of megabytes.
Status readObjects(Json* list, std::string_view key, Json& into) {
  if (!list) return std::monostate{};  // missing or null: no items
  for (Json& item : *list) {
    if (item.is_null()) {
      into.push_back(Json::object());
    } else if (item.is_object()) {
      into.push_back(std::move(item));
    } else {
      return fail("json: cannot unmarshal " + std::string(item.type_name()) +
                  " into an item of field " + std::string(key) + " of type object");
    }
  }
  return std::monostate{};
}

}  // namespace

Expected<History> decodeHistory(std::string text) {
  Expected<Json> parsed = parseJSON(text);
  std::string().swap(text);
  if (!parsed.ok()) return parsed.error();
  RecordReader record(parsed.value());
  // The document is this function's own; the reader only hands out read-only views of it.
  Json* messages = const_cast<Json*>(record.list("messages"));
  Json* nodeExecutions = const_cast<Json*>(record.list("node_executions"));
  if (record.failed()) return fail(record.firstError());
  History history;
  if (Status s = readObjects(messages, "messages", history.Messages); !s.ok()) return s.error();
  if (Status s = readObjects(nodeExecutions, "node_executions", history.NodeExecutions); !s.ok()) {
    return s.error();
  }
  return history;
}

const Json& listOf(const Json& obj, std::string_view key) {
  static const Json kEmpty = Json::array();
  const Json* v = member(obj, key);
  return v && v->is_array() ? *v : kEmpty;
}

}  // namespace corvane
