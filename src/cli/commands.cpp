#include "cli/commands.h"

#include <string_view>

#include "base/gojson.h"
#include "service/service_client.h"

namespace corvane {

namespace {

constexpr size_t kMaxShownContent = 500;
const std::string kRule(80, '-');

// Both commands print the service's own JSON re-indented; a body that is no JSON prints null,
// so a script reading the output always gets one JSON value.
std::string indentedOrNull(const std::string& body) {
  std::optional<std::string> indented = indentJSON(body);
  return (indented ? *indented : std::string("null")) + "\n";
}

std::string messageLabel(const std::string& type, const std::string& name) {
  if (type == "human") return "\U0001F464 User";
  if (type == "ai") return "\U0001F916 AI";
  if (type == "tool") return "\U0001F527 Tool (" + name + ")";
  return "\u2753 " + type;
}

std::string shownContent(const std::string& content) {
  if (content.size() <= kMaxShownContent) return content;
  return content.substr(0, kMaxShownContent) + "... (truncated)";
}

}  // namespace

int cmdListSessions(const std::string& serviceURL, const std::string& agentName, bool jsonOutput,
                    HttpTransport& http, std::ostream& out, std::ostream& err) {
  ServiceClient service(ServiceIdentity{serviceURL, agentName, "", ""}, http);
  Expected<HttpResponse> answer = service.listThreadsForTerminal();
  if (!answer.ok()) {
    err << "Error: Failed to fetch sessions: " << answer.error().Text << "\n";
    return 1;
  }
  // A body cut short is used as far as it came.
  const HttpResponse& response = answer.value();
  if (response.StatusCode != 200) {
    err << "Error: Failed to fetch sessions: " << response.StatusText << "\n";
    return 1;
  }
  if (jsonOutput) {
    out << indentedOrNull(response.Body);
    return 0;
  }

  Expected<Json> threads = decodeThreadList(response.Body);
  if (!threads.ok()) {
    err << "Error: Failed to parse response: " << threads.error().Text << "\n";
    return 1;
  }
  if (threads.value().empty()) {
    out << "No sessions found for agent '" << agentName << "'\n";
    return 0;
  }
  std::string text = "\nSessions for agent '" + agentName + "':\n" + kRule + "\n";
  for (const auto& [threadID, thread] : threads.value().items()) {
    const Json* graph = member(thread, "graph_name");
    std::string status = textOf(thread, "status");
    text += "  " + threadID + "\n";
    text +=
        "    Graph: " + (graph && graph->is_string() ? graph->get<std::string>() : "N/A") + "\n";
    text += "    Status: " + (status.empty() ? std::string("unknown") : status) + "\n\n";
  }
  out << text;
  return 0;
}

int cmdLoadSession(const std::string& serviceURL, const std::string& /*agentName*/,
                   const std::string& sessionID, long long limit, bool jsonOutput,
                   HttpTransport& http, std::ostream& out, std::ostream& err) {
  ServiceClient service(ServiceIdentity{serviceURL, "", "", ""}, http);
  Expected<HttpResponse> answer = service.historyForTerminal(sessionID);
  if (!answer.ok()) {
    err << "Error: Failed to connect to service: " << answer.error().Text << "\n";
    return 1;
  }
  const HttpResponse& response = answer.value();
  if (response.StatusCode == 404) {
    err << "Error: Session '" << sessionID << "' not found\n";
    return 1;
  }
  if (response.StatusCode != 200) {
    err << "Error: Failed to load session: " << response.StatusText << "\n";
    return 1;
  }
  if (jsonOutput) {  // the service's JSON is never cut by -limit
    out << indentedOrNull(response.Body);
    return 0;
  }

  // Decoding is tolerant: whatever is missing or of the wrong kind prints as empty or 0.
  Expected<Json> parsed = parseJSON(response.Body);
  const Json history = parsed.ok() ? std::move(parsed.value()) : Json();
  RecordReader reader(history);
  std::string graphName = reader.text("graph_name");
  long long total = reader.integer("total");
  const Json* messages = reader.list("messages");
  size_t count = messages ? messages->size() : 0;

  std::string text = "\nSession: " + sessionID + "\n";
  text += "Graph: " + graphName + "\n";
  text += "Messages: " + std::to_string(total) + "\n";
  text += kRule + "\n";
  if (count == 0) {
    out << text << "  (no messages)\n";
    return 0;
  }
  // -limit N keeps the N most recent messages: a long conversation is read for where it stands
  // now. The note says how many were left out and how to see them all; 0 or less shows all.
  size_t first = 0;
  if (limit > 0 && static_cast<unsigned long long>(limit) < count) {
    first = count - static_cast<size_t>(limit);
    text += "  (showing the last " + std::to_string(limit) + " of " + std::to_string(count) +
            " messages; use -limit 0 to show all)\n";
  }
  for (size_t i = first; i < count; ++i) {
    RecordReader message((*messages)[i]);
    std::string label = messageLabel(message.text("type"), message.text("name"));
    text += "\n" + label + ":\n";
    text += "  " + shownContent(message.text("content")) + "\n\n";
  }
  out << text;
  return 0;
}

}  // namespace corvane
