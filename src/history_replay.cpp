// session/load: fetches a thread's stored history and shows it to the client again as the same
// session/update notifications a live turn produces.
#include <functional>
#include <map>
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

void CorvaneACPAgent::loadSessionHistory(const std::string& sessionID, const HttpHeaders& trace) {
  const Query query = {{"include_node_history", {"true"}},
                       {"user_input_field", {cfg.userInputField}}};
  // session/close stops a load under way: the fetch, or the replay between two messages.
  const std::atomic<bool>* stop = stopFlag(sessionID);
  HttpRequest request =
      service.newRequest("GET", threadPath(sessionID, "/history"), &query, {}, trace);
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

Expected<CorvaneACPAgent::Recovered> CorvaneACPAgent::showRestOfRun(const std::string& sessionID,
                                                                    const std::string& userText,
                                                                    std::string historyBody) {
  Expected<History> history = decodeHistory(std::move(historyBody));
  if (!history.ok()) return wrap(history.error(), "the history could not be read");

  // The turn's run: the last one, which its user text opens. In the flat form, what follows the
  // last user text. A run that cannot be told apart shows nothing.
  const Json* run = nullptr;
  std::vector<const Json*> messages;
  std::string opening;
  bool opened = false;
  auto collect = [&](const Json& list, size_t from) {
    for (size_t i = from; i < list.size(); ++i) {
      if (list[i].is_object()) messages.push_back(&list[i]);
    }
  };
  if (!history.value().NodeExecutions.empty()) {
    run = &history.value().NodeExecutions.back();
    const Json& list = listOf(*run, "messages");
    for (size_t i = 0; i < list.size(); ++i) {
      if (textOf(list[i], "type") != "human") continue;
      opening = textOf(list[i], "content");
      opened = true;
      collect(list, i + 1);
      break;
    }
  } else {
    const Json& list = history.value().Messages;
    for (size_t i = list.size(); i-- > 0;) {
      if (textOf(list[i], "type") != "human") continue;
      opening = textOf(list[i], "content");
      opened = true;
      collect(list, i + 1);
      break;
    }
  }
  if (!opened || opening != userText) {
    return fail("the thread's last run is not this turn's");
  }

  TurnShown shown;
  {
    std::lock_guard<std::mutex> lock(mu);
    shown = shownTurns[sessionID];
  }
  Recovered r;
  // The texts the turn showed, per node, taken in order by the stored messages of that node.
  std::map<std::string, size_t> nextText;
  auto takeShown = [&](const std::string& node) -> const ShownText* {
    size_t& at = nextText[node];
    for (; at < shown.Texts.size(); ++at) {
      if (shown.Texts[at].Node == node) return &shown.Texts[at++];
    }
    return nullptr;
  };
  auto isPending = [&](const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = pendingToolCalls.find(sessionID);
    return it != pendingToolCalls.end() && it->second.count(id) > 0;
  };
  auto finishedCard = [&](const std::string& title, const std::string& text) {
    if (text.empty() || shown.Outputs.count(text)) return;
    std::optional<std::string> id = newToolCallID();
    if (!id) return;
    sendFinishedToolCall(sessionID, *id, title, text);
    shown.Outputs.insert(text);
    ++r.Cards;
  };

  std::vector<std::string> lastCalls;  // ids of the tool calls of the last message that made any
  size_t answered = 0;                 // tool messages since that message
  for (const Json* msg : messages) {
    const std::string type = textOf(*msg, "type");
    const std::string content = textOf(*msg, "content");
    const std::string name = textOf(*msg, "name");
    if (type == "ai") {
      std::vector<const Json*> calls;
      for (const Json& call : listOf(*msg, "tool_calls")) {
        if (call.is_object()) calls.push_back(&call);
      }
      if (!calls.empty()) {
        lastCalls.clear();
        answered = 0;
      }
      for (const Json* call : calls) {
        // A call the service gave no id was shown under an id of ours, if at all: left out.
        std::string id = textOf(*call, "id");
        lastCalls.push_back(id);
        if (id.empty() || shown.ToolCalls.count(id)) continue;
        std::string title = textOf(*call, "name");
        if (title.empty()) title = "unknown";
        {
          std::lock_guard<std::mutex> lock(mu);
          pendingToolCalls[sessionID][id] = title;
        }
        const Json* args = member(*call, "args");
        sendStartToolCall(sessionID, id, title,
                          args && !args->is_null() ? RawValue(*args) : std::nullopt, std::nullopt,
                          "in_progress");
        shown.ToolCalls.insert(id);
        ++r.ToolCalls;
      }
      if (content.empty()) continue;
      if (const ShownText* before = takeShown(name)) {
        // Only the rest after an exact start that was shown; anything else is left alone.
        if (before->Open && content.size() > before->Text.size() &&
            content.compare(0, before->Text.size(), before->Text) == 0) {
          sendAgentMessage(sessionID, content.substr(before->Text.size()));
          r.TextBytes += content.size() - before->Text.size();
        }
        continue;
      }
      // Never shown. The text of a message that calls tools reaches the user only as tokens.
      if (!calls.empty()) continue;
      if (name.empty() || name == "agent") {
        sendAgentMessage(sessionID, content);
        r.TextBytes += content.size();
      } else {
        finishedCard(name, content);  // another node's work, as a live turn shows it
      }
      continue;
    }
    if (type == "tool") {
      std::string id = textOf(*msg, "tool_call_id");
      if (id.empty() && answered < lastCalls.size()) id = lastCalls[answered];
      ++answered;
      if (!id.empty() && isPending(id)) {
        // Its card is open: the result completes it.
        sendToolCallResult(sessionID, id, content);
        std::lock_guard<std::mutex> lock(mu);
        pendingToolCalls[sessionID].erase(id);
        ++r.Results;
        continue;
      }
      if (!id.empty() && shown.ToolCalls.count(id)) continue;  // answered before the drop
      finishedCard(name.empty() ? "tool" : name, content);
    }
  }
  std::string error = run ? textOf(*run, "error") : "";
  if (!error.empty() && !shown.ErrorShown) sendAgentMessage(sessionID, "[error] " + error);
  return r;
}

}  // namespace corvane
