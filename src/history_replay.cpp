// session/load: fetches a thread's stored history and shows it to the client again as the same
// session/update notifications a live turn produces.
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge.h"
#include "log.h"

namespace corvane {

namespace {

struct History {
  Json Messages = Json::array();
  Json NodeExecutions = Json::array();
};

// The history's lists of objects: a null item reads as an empty object, and any other item that
// is no object fails the whole history, so that one we do not understand is not replayed in part.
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

// Takes the raw text and lets it go once parsed.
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

// The items of a list-valued member; nothing when the member is missing or no list.
const Json& listOf(const Json& obj, std::string_view key) {
  static const Json kEmpty = Json::array();
  const Json* v = member(obj, key);
  return v && v->is_array() ? *v : kEmpty;
}

std::string toolLabel(const Json& msg, const std::string& content) {
  std::string name = textOf(msg, "name");
  return "[tool:" + (name.empty() ? std::string("unknown") : name) + "] " + content;
}

// The node names between square brackets, separated by blanks: "[a b]".
std::string nodeList(const std::vector<std::string>& nodes) {
  std::string text = "[";
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) text += ' ';
    text += nodes[i];
  }
  return text + "]";
}

// The tools an "ai" message called, replayed as finished tool calls. Each gets a fresh id, never
// the stored one, so a replayed call cannot collide with a call of a live turn.
void replayToolCalls(CorvaneACPAgent& agent, const std::string& sessionID, const Json& msg,
                     const std::function<std::optional<std::string>()>& newID) {
  for (const Json& call : listOf(msg, "tool_calls")) {
    if (!call.is_object()) continue;
    std::optional<std::string> id = newID();
    if (!id) continue;
    std::string name = textOf(call, "name");
    const Json* args = member(call, "args");
    agent.sendStartToolCall(sessionID, *id, name.empty() ? "unknown" : name,
                            args && !args->is_null() ? RawValue(*args) : std::nullopt, std::nullopt,
                            "completed");
  }
}

}  // namespace

void CorvaneACPAgent::loadSessionHistory(const std::string& sessionID) {
  const Query query = {{"include_node_history", {"true"}},
                       {"user_input_field", {cfg.userInputField}}};
  // session/close stops a load under way: the fetch, or the replay between two messages.
  const std::atomic<bool>* stop = stopFlag(sessionID);
  HttpRequest request = service.newRequest("GET", threadPath(sessionID, "/history"), &query);
  request.Cancel = stop;
  Expected<HttpResponse> response = service.transport().send(request);
  if (!response.ok()) {
    LOG("Failed to load session " + sessionID + ": " + response.error().Text);
    return;
  }
  if (response.value().StatusCode != 200) {
    LOG("Failed to load session history: " + std::to_string(response.value().StatusCode));
    return;
  }
  // A body cut short by a read error is decoded as far as it came; it rarely parses.
  Expected<History> history = decodeHistory(std::move(response.value().Body));
  if (!history.ok()) {
    LOG("Failed to decode session history: " + history.error().Text);
    return;
  }
  // The node executions hold the same messages grouped by run, so only one form is replayed.
  if (!history.value().NodeExecutions.empty()) {
    replayNodeExecutions(sessionID, history.value().NodeExecutions);
  } else {
    replayMessages(sessionID, history.value().Messages);
  }
  LOG("Loaded session " + sessionID + " with " + std::to_string(history.value().Messages.size()) +
      " messages");
}

void CorvaneACPAgent::replayNodeExecutions(const std::string& sessionID,
                                           const Json& nodeExecutions) {
  auto newID = [this] { return newToolCallID(); };
  // Texts already on the client's screen, across all runs: a node's output usually comes back
  // as the next run's context or as the agent's answer, and is shown once.
  std::set<std::string> shownContents;
  if (!nodeExecutions.is_array()) return;
  const std::atomic<bool>* stop = stopFlag(sessionID);
  for (const Json& execInfo : nodeExecutions) {
    if (*stop) return;
    std::vector<std::string> nodes;
    for (const Json& n : listOf(execInfo, "nodes")) {
      if (n.is_string()) nodes.push_back(n.get<std::string>());
    }
    const std::set<std::string> nodeSet(nodes.begin(), nodes.end());
    bool humanEmitted = false;
    bool anyMessage = false;
    for (const Json& msg : listOf(execInfo, "messages")) {
      if (*stop) return;
      if (!msg.is_object()) continue;
      anyMessage = true;
      std::string msgType = textOf(msg, "type");
      std::string msgContent = textOf(msg, "content");
      std::string msgName = textOf(msg, "name");
      if (msgType == "human") {
        if (msgContent.empty()) continue;
        sendUserMessage(sessionID, msgContent);
        humanEmitted = true;
        continue;
      }
      if (nodeSet.count(msgName) > 0 && !msgContent.empty()) {
        if (shownContents.count(msgContent) > 0) continue;
        if (std::optional<std::string> id = newToolCallID()) {
          sendStartToolCall(sessionID, *id, msgName, std::nullopt, std::nullopt, "completed");
        }
        sendAgentMessage(sessionID, "[" + msgName + "]\n" + msgContent);
        shownContents.insert(msgContent);
        continue;
      }
      if (msgType == "ai") {
        replayToolCalls(*this, sessionID, msg, newID);
        if (!msgContent.empty() && shownContents.count(msgContent) == 0) {
          sendAgentMessage(sessionID, msgContent);
          shownContents.insert(msgContent);
        }
        continue;
      }
      if (msgType == "tool") {
        if (!msgContent.empty() && shownContents.count(msgContent) == 0) {
          sendAgentMessage(sessionID, toolLabel(msg, msgContent));
          shownContents.insert(msgContent);
        }
      }
    }
    if (!humanEmitted && anyMessage) {
      LOG("Warning: turn with no human message emitted, nodes=" + nodeList(nodes));
    }
  }
}

void CorvaneACPAgent::replayMessages(const std::string& sessionID, const Json& messages) {
  auto newID = [this] { return newToolCallID(); };
  if (!messages.is_array()) return;
  const std::atomic<bool>* stop = stopFlag(sessionID);
  for (const Json& msg : messages) {
    if (*stop) return;
    std::string msgType = textOf(msg, "type");
    std::string msgContent = textOf(msg, "content");
    if (msgType == "human") {
      sendUserMessage(sessionID, msgContent);
    } else if (msgType == "ai") {
      replayToolCalls(*this, sessionID, msg, newID);
      if (!msgContent.empty()) sendAgentMessage(sessionID, msgContent);
    } else if (msgType == "tool") {
      sendAgentMessage(sessionID, toolLabel(msg, msgContent));
    }
  }
}

}  // namespace corvane
