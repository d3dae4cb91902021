#include "bridge/event_translate.h"

#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/log.h"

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

EventTranslator::EventTranslator(UpdateWriter& writer, TurnRecord& record, IDSource source)
    : out(writer), turn(record), ids(std::move(source)) {}

void EventTranslator::processSSEEvent(const std::string& block) {
  // Only single-line data events carry a payload; other fields and comments are not ours.
  if (!std::string_view(block).starts_with(kDataPrefix)) return;
  std::string_view payload = std::string_view(block).substr(kDataPrefix.size());
  if (payload == "[DONE]" || payload == "[CANCELED]") return;

  Expected<Json> parsed = parseJSON(payload);
  if (!parsed.ok() || !(parsed.value().is_object() || parsed.value().is_null())) {
    LOG("Failed to parse SSE payload: " + truncate(payload, kLoggedPayloadBytes));
    return;
  }
  const Json& event = parsed.value();  // null reads as an object without keys
  const std::string type = textOf(event, "event");
  const Event e{textOf(event, "node"), member(event, "update_content"), event};

  // Most events of a turn are tokens: they are looked for first.
  if (type == "token_stream") return onToken(e);
  if (type == "agent_message") return onAgentMessage(e);
  if (type == "tools_message") return onToolsMessage(e);
  if (type == "node_message") return onNodeMessage(e);
  if (type == "interrupt_message") return onSideMessage(e, "interrupt");
  if (type == "supervisor_message") return onSideMessage(e, "supervisor");
  if (type == "error") return onError(e);
  LOG("Unhandled SSE event type: " + type);
}

std::optional<std::string> EventTranslator::idFor(const Json& call) {
  std::string id = textOf(call, "id");
  if (!id.empty()) return id;
  return newToolCallID(ids);
}

void EventTranslator::onToken(const Event& e) {
  std::string token = tokenText(e.Content);
  if (token.empty()) return;
  // A blank token counts as shown though it is not sent: the stored message holds it, and the
  // rest of that message is found after it.
  const bool sent = hasNonSpace(token);
  turn.noteToken(e.Node, token, sent);
  if (sent) out.sendAgentMessage(token);
}

void EventTranslator::startPendingCall(const Json& call) {
  std::optional<std::string> id = idFor(call);
  if (!id) return;
  std::string name = toolNameOf(call);
  turn.noteCallCard(*id, name, TurnRecord::CallState::Pending);
  // The service runs it now; without a status the editor would show it as waiting.
  out.sendStartToolCall(*id, name, argsOf(call), std::nullopt, "in_progress");
}

void EventTranslator::onAgentMessage(const Event& e) {
  std::vector<const Json*> calls = toolCallsOf(e.Content);
  turn.noteMessageEnd(e.Node);
  if (!calls.empty()) {
    // The calls stay pending until the next tools_message reports their results.
    for (const Json* call : calls) {
      std::string id = textOf(*call, "id");
      if (!id.empty()) turn.ToolCalls.insert(id);
    }
    for (const Json* call : calls) startPendingCall(*call);
    return;
  }
  std::string text = extractText(e.Content);
  if (text.empty()) return;
  if (turn.nodeStreamed(e.Node)) return;  // its tokens already showed this text
  if (e.Node.empty() || e.Node == "agent") {
    turn.Texts.push_back(TurnRecord::Text{e.Node, text, false, false});
    out.sendAgentMessage(text);
    return;
  }
  // Another node's message is shown as that node's finished work.
  std::optional<std::string> id = newToolCallID(ids);
  if (!id) return;
  turn.Outputs.insert(text);
  out.sendFinishedToolCall(*id, e.Node, text);
}

void EventTranslator::onToolsMessage(const Event& e) {
  std::string text = extractText(e.Content);
  if (!turn.pendingToolCalls.empty()) {
    // One tools_message answers every call the agent message started.
    std::map<std::string, std::string> pending;
    pending.swap(turn.pendingToolCalls);
    for (const auto& [id, name] : pending) out.sendToolCallResult(id, doneText(text, name));
    return;
  }
  std::vector<const Json*> calls = toolCallsOf(e.Content);
  if (!text.empty()) turn.Outputs.insert(text);
  for (const Json* call : calls) {
    std::string id = textOf(*call, "id");
    if (!id.empty()) turn.ToolCalls.insert(id);
  }
  for (const Json* call : calls) {
    std::optional<std::string> id = idFor(*call);
    if (!id) continue;
    std::string name = toolNameOf(*call);
    turn.noteCallCard(*id, name, TurnRecord::CallState::Answered);
    out.sendStartToolCallWithContent(*id, name, text.empty() ? "Calling " + name + "..." : text);
    out.sendToolCallResult(*id, doneText(text, name));
  }
  if (calls.empty() && !text.empty()) out.sendAgentMessage("[" + e.Node + "] " + text);
}

void EventTranslator::onNodeMessage(const Event& e) {
  std::string text = extractText(e.Content);
  turn.noteMessageEnd(e.Node);
  if (text.empty()) return;
  turn.Outputs.insert(text);
  if (std::optional<std::string> id = newToolCallID(ids)) {
    out.sendFinishedToolCall(*id, e.Node.empty() ? "node" : e.Node, text);
  }
  if (turn.nodeStreamed(e.Node)) return;
  turn.Texts.push_back(TurnRecord::Text{e.Node, text, false, false});
  out.sendAgentMessage(text);
}

void EventTranslator::onSideMessage(const Event& e, const std::string& title) {
  std::string text = extractText(e.Content);
  if (text.empty()) return;
  std::optional<std::string> id = newToolCallID(ids);
  if (!id) return;
  turn.Outputs.insert(text);
  out.sendFinishedToolCall(*id, title, text);
}

void EventTranslator::onError(const Event& e) {
  std::string error = textOf(e.Whole, "error");
  turn.ErrorShown = true;
  out.sendAgentMessage("[error] " + (error.empty() ? plainText(e.Content) : error));
}

}  // namespace corvane
