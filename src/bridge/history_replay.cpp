/*
 * Replays a thread's stored history as the same session updates a live turn sends. The grouped
 * node executions are used when present, otherwise the flat message list. In the grouped form,
 * human texts become user messages and messages named after one of the run's nodes become a
 * completed card plus a bracketed message. AI and tool messages become agent messages, and each
 * text is shown once across all runs. The optional stop flag is checked before each run and each
 * message, so a close ends the replay early.
 */
#include "bridge/history_replay.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/log.h"

namespace corvane {

namespace {

// An empty name becomes "unknown": name "search" with content "ok" gives "[tool:search] ok".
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

}  // namespace

HistoryReplayer::HistoryReplayer(UpdateWriter& writer, IDSource source,
                                 const std::atomic<bool>* stopFlag)
    : out(writer), ids(std::move(source)), stop(stopFlag) {}

void HistoryReplayer::replay(const History& history) {
  if (!history.NodeExecutions.empty()) {
    replayNodeExecutions(history.NodeExecutions);
  } else {
    replayMessages(history.Messages);
  }
}

void HistoryReplayer::replayToolCalls(const Json& msg) {
  for (const Json& call : listOf(msg, "tool_calls")) {
    if (!call.is_object()) continue;
    // A call for which no id can be made gets no card, and the rest of the list still replays.
    std::optional<std::string> id = newToolCallID(ids);
    if (!id) continue;
    std::string name = textOf(call, "name");
    const Json* args = member(call, "args");
    out.sendStartToolCall(*id, name.empty() ? "unknown" : name,
                          args && !args->is_null() ? RawValue(*args) : std::nullopt, std::nullopt,
                          "completed");
  }
}

void HistoryReplayer::replayNodeExecutions(const Json& nodeExecutions) {
  // Texts already on the client's screen, across all runs: a node's output usually comes back
  // as the next run's context or as the agent's answer, and is shown once.
  std::set<std::string> shownContents;
  // Anything but an array shows nothing.
  if (!nodeExecutions.is_array()) return;
  for (const Json& execInfo : nodeExecutions) {
    if (stopped()) return;
    std::vector<std::string> nodes;
    for (const Json& n : listOf(execInfo, "nodes")) {
      if (n.is_string()) nodes.push_back(n.get<std::string>());
    }
    // A message whose name is one of this run's nodes is shown as that node's work, not by its
    // type.
    const std::set<std::string> nodeSet(nodes.begin(), nodes.end());
    bool humanEmitted = false;
    bool anyMessage = false;
    for (const Json& msg : listOf(execInfo, "messages")) {
      if (stopped()) return;
      if (!msg.is_object()) continue;
      anyMessage = true;
      std::string msgType = textOf(msg, "type");
      std::string msgContent = textOf(msg, "content");
      std::string msgName = textOf(msg, "name");
      if (msgType == "human") {
        // An empty human message is skipped and does not count as emitted for the warning below.
        if (msgContent.empty()) continue;
        out.sendUserMessage(msgContent);
        humanEmitted = true;
        continue;
      }
      // This check comes before the type checks, so an "ai" message named after a node shows as a
      // node card and its tool calls are not replayed.
      if (nodeSet.count(msgName) > 0 && !msgContent.empty()) {
        // A repeated text is dropped whole, its card included.
        if (shownContents.count(msgContent) > 0) continue;
        if (std::optional<std::string> id = newToolCallID(ids)) {
          out.sendStartToolCall(*id, msgName, std::nullopt, std::nullopt, "completed");
        }
        out.sendAgentMessage("[" + msgName + "]\n" + msgContent);
        shownContents.insert(msgContent);
        continue;
      }
      if (msgType == "ai") {
        replayToolCalls(msg);
        if (!msgContent.empty() && shownContents.count(msgContent) == 0) {
          out.sendAgentMessage(msgContent);
          shownContents.insert(msgContent);
        }
        continue;
      }
      if (msgType == "tool") {
        if (!msgContent.empty() && shownContents.count(msgContent) == 0) {
          out.sendAgentMessage(toolLabel(msg, msgContent));
          shownContents.insert(msgContent);
        }
      }
    }
    // Runs with no objects in their messages list stay silent.
    if (!humanEmitted && anyMessage) {
      LOG("Warning: turn with no human message emitted, nodes=" + nodeList(nodes));
    }
  }
}

void HistoryReplayer::replayMessages(const Json& messages) {
  if (!messages.is_array()) return;
  for (const Json& msg : messages) {
    if (stopped()) return;
    std::string msgType = textOf(msg, "type");
    std::string msgContent = textOf(msg, "content");
    // Unlike the grouped form, nothing is deduplicated here, and empty human and tool texts are
    // still sent.
    if (msgType == "human") {
      out.sendUserMessage(msgContent);
    } else if (msgType == "ai") {
      replayToolCalls(msg);
      if (!msgContent.empty()) out.sendAgentMessage(msgContent);
    } else if (msgType == "tool") {
      out.sendAgentMessage(toolLabel(msg, msgContent));
    }
  }
}

}  // namespace corvane
