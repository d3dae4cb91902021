// processSSEEvent: one event block of the service's stream -> session/update notifications.
#include <string_view>
#include <utility>
#include <vector>

#include "bridge.h"
#include "log.h"
#include "text.h"

namespace corvane {

namespace {

constexpr std::string_view kDataPrefix = "data: ";
constexpr size_t kLoggedPayloadBytes = 200;

// The text of update_content: a string as it is, or the content of an object, which may be a
// list of parts (strings and {"type":"text","text":...} objects). Anything else is no text.
std::string extractText(const Json* content) {
  if (!content) return "";
  if (content->is_string()) return content->get<std::string>();
  const Json* inner = member(*content, "content");
  if (!inner) return "";
  if (inner->is_string()) return inner->get<std::string>();
  if (!inner->is_array()) return "";
  std::string text;
  for (const Json& part : *inner) {
    if (part.is_string()) {
      text += part.get<std::string>();
    } else if (textOf(part, "type") == "text") {
      const Json* partText = member(part, "text");
      if (partText && partText->is_string()) text += partText->get<std::string>();
    }
  }
  return text;
}

// Tokens are plain text: a list of parts never arrives as a token, so it is not joined.
std::string tokenText(const Json* content) {
  if (!content) return "";
  if (content->is_string()) return content->get<std::string>();
  return textOf(*content, "content");
}

// The object items of update_content's tool_calls, in list order.
std::vector<const Json*> toolCallsOf(const Json* content) {
  std::vector<const Json*> calls;
  const Json* list = content ? member(*content, "tool_calls") : nullptr;
  if (!list || !list->is_array()) return calls;
  for (const Json& item : *list) {
    if (item.is_object()) calls.push_back(&item);
  }
  return calls;
}

std::string toolNameOf(const Json& call) {
  std::string name = textOf(call, "name");
  return name.empty() ? "unknown" : name;
}

RawValue argsOf(const Json& call) {
  const Json* args = member(call, "args");
  if (!args || args->is_null()) return std::nullopt;
  return *args;
}

std::string doneText(const std::string& text, const std::string& name) {
  return text.empty() ? name + " completed" : text;
}

}  // namespace

void CorvaneACPAgent::noteToken(TurnShown& turn, const std::string& node,
                                const std::string& token) {
  for (auto it = turn.Texts.rbegin(); it != turn.Texts.rend(); ++it) {
    if (it->Node == node && it->Open) {
      it->Text += token;
      return;
    }
  }
  turn.Texts.push_back(ShownText{node, token, true});
}

void CorvaneACPAgent::noteMessageEnd(TurnShown& turn, const std::string& node) {
  for (ShownText& text : turn.Texts) {
    if (text.Node == node) text.Open = false;
  }
}

void CorvaneACPAgent::processSSEEvent(const std::string& sessionID, const std::string& raw) {
  // Only single-line data events carry a payload; other fields and comments are not ours.
  if (!std::string_view(raw).starts_with(kDataPrefix)) return;
  std::string_view payload = std::string_view(raw).substr(kDataPrefix.size());
  if (payload == "[DONE]" || payload == "[CANCELED]") return;

  Expected<Json> parsed = parseJSON(payload);
  if (!parsed.ok() || !(parsed.value().is_object() || parsed.value().is_null())) {
    LOG("Failed to parse SSE payload: " + truncate(payload, kLoggedPayloadBytes));
    return;
  }
  const Json& event = parsed.value();  // null reads as an object without keys
  const std::string type = textOf(event, "event");
  const std::string node = textOf(event, "node");
  const Json* content = member(event, "update_content");

  // A new tool call id; nullopt when the random source failed (already logged), and that
  // tool call is then left out.
  auto idFor = [this](const Json& call) -> std::optional<std::string> {
    std::string id = textOf(call, "id");
    if (!id.empty()) return id;
    return newToolCallID();
  };
  auto nodeStreamed = [&]() {
    std::lock_guard<std::mutex> lock(mu);
    auto it = streamedNodes.find(sessionID);
    return it != streamedNodes.end() && it->second.count(node) > 0;
  };

  // Notes what this turn shows (see TurnShown), under mu.
  auto noted = [&](auto&& note) {
    std::lock_guard<std::mutex> lock(mu);
    note(shownTurns[sessionID]);
  };

  if (type == "token_stream") {
    // Most events of a turn come this way: one lock for both notes.
    std::string token = tokenText(content);
    if (token.empty()) return;
    const bool sent = hasNonSpace(token);
    {
      std::lock_guard<std::mutex> lock(mu);
      // A blank token counts as shown though it is not sent: the stored message holds it, and
      // the rest of that message is found after it.
      noteToken(shownTurns[sessionID], node, token);
      if (sent && !node.empty()) streamedNodes[sessionID][node] = true;
    }
    if (sent) sendAgentMessage(sessionID, token);
    return;
  }

  if (type == "agent_message") {
    std::vector<const Json*> calls = toolCallsOf(content);
    noted([&](TurnShown& t) { noteMessageEnd(t, node); });
    if (!calls.empty()) {
      // The calls stay pending until the next tools_message reports their results.
      {
        std::lock_guard<std::mutex> lock(mu);
        pendingToolCalls[sessionID];
        for (const Json* call : calls) {
          std::string id = textOf(*call, "id");
          if (!id.empty()) shownTurns[sessionID].ToolCalls.insert(id);
        }
      }
      for (const Json* call : calls) {
        std::optional<std::string> id = idFor(*call);
        if (!id) continue;
        std::string name = toolNameOf(*call);
        {
          std::lock_guard<std::mutex> lock(mu);
          pendingToolCalls[sessionID][*id] = name;
        }
        // The service runs it now; without a status the editor would show it as waiting.
        sendStartToolCall(sessionID, *id, name, argsOf(*call), std::nullopt, "in_progress");
      }
      return;
    }
    std::string text = extractText(content);
    if (text.empty()) return;
    if (nodeStreamed()) return;  // its tokens already showed this text
    if (node.empty() || node == "agent") {
      noted([&](TurnShown& t) { t.Texts.push_back(ShownText{node, text, false}); });
      sendAgentMessage(sessionID, text);
      return;
    }
    // Another node's message is shown as that node's finished work.
    std::optional<std::string> id = newToolCallID();
    if (!id) return;
    noted([&](TurnShown& t) { t.Outputs.insert(text); });
    sendFinishedToolCall(sessionID, *id, node, text);
    return;
  }

  if (type == "tools_message") {
    std::string text = extractText(content);
    std::map<std::string, std::string> pending;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = pendingToolCalls.find(sessionID);
      if (it != pendingToolCalls.end()) pending = it->second;
    }
    if (!pending.empty()) {
      // One tools_message answers every call the agent message started.
      for (const auto& [id, name] : pending) {
        sendToolCallResult(sessionID, id, doneText(text, name));
      }
      std::lock_guard<std::mutex> lock(mu);
      pendingToolCalls.erase(sessionID);
      return;
    }
    std::vector<const Json*> calls = toolCallsOf(content);
    noted([&](TurnShown& t) {
      if (!text.empty()) t.Outputs.insert(text);
      for (const Json* call : calls) {
        std::string id = textOf(*call, "id");
        if (!id.empty()) t.ToolCalls.insert(id);
      }
    });
    for (const Json* call : calls) {
      std::optional<std::string> id = idFor(*call);
      if (!id) continue;
      std::string name = toolNameOf(*call);
      sendStartToolCallWithContent(sessionID, *id, name,
                                   text.empty() ? "Calling " + name + "..." : text);
      sendToolCallResult(sessionID, *id, doneText(text, name));
    }
    if (calls.empty() && !text.empty()) sendAgentMessage(sessionID, "[" + node + "] " + text);
    return;
  }

  if (type == "node_message") {
    std::string text = extractText(content);
    noted([&](TurnShown& t) { noteMessageEnd(t, node); });
    if (text.empty()) return;
    noted([&](TurnShown& t) { t.Outputs.insert(text); });
    if (std::optional<std::string> id = newToolCallID()) {
      sendFinishedToolCall(sessionID, *id, node.empty() ? "node" : node, text);
    }
    if (nodeStreamed()) return;
    noted([&](TurnShown& t) { t.Texts.push_back(ShownText{node, text, false}); });
    sendAgentMessage(sessionID, text);
    return;
  }

  if (type == "interrupt_message" || type == "supervisor_message") {
    std::string text = extractText(content);
    if (text.empty()) return;
    std::optional<std::string> id = newToolCallID();
    if (!id) return;
    std::string title = type == "interrupt_message" ? "interrupt" : "supervisor";
    noted([&](TurnShown& t) { t.Outputs.insert(text); });
    sendFinishedToolCall(sessionID, *id, title, text);
    return;
  }

  if (type == "error") {
    std::string error = textOf(event, "error");
    noted([&](TurnShown& t) { t.ErrorShown = true; });
    sendAgentMessage(sessionID, "[error] " + (error.empty() ? plainText(content) : error));
    return;
  }

  LOG("Unhandled SSE event type: " + type);
}

}  // namespace corvane
