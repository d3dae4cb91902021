#include "bridge/prompt_text.h"

#include <optional>

#include "base/text.h"

namespace corvane {

namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A URI scheme: a letter, then letters, digits, '+', '-' or '.'.
bool isScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s.front())) return false;
  for (char c : s) {
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The path of a URI: what follows the scheme and the authority, up to the query or fragment.
// Text without a scheme is read as a path.
std::string_view uriPath(std::string_view uri) {
  uri = uri.substr(0, uri.find('#'));
  uri = uri.substr(0, uri.find('?'));
  size_t colon = uri.find(':');
  if (colon != std::string_view::npos && isScheme(uri.substr(0, colon))) {
    uri.remove_prefix(colon + 1);
  }
  if (uri.starts_with("//")) {
    size_t slash = uri.find('/', 2);
    uri = slash == std::string_view::npos ? std::string_view() : uri.substr(slash);
  }
  return uri;
}

std::string mention(const std::string& name, const std::string& uri) {
  return "[@" + name + "](" + uri + ")";
}

// The part a block adds to the user text, if any. An embedded text resource also appends its
// context block to contexts: the content goes after everything the user wrote, so the mention
// stands where it was written and a long file does not cut the request in two.
std::optional<std::string> partOf(const Json& block, std::string& contexts) {
  std::string type = textOf(block, "type");
  if (const Json* text = member(block, "text"); text && text->is_string()) {
    const std::string& part = text->get_ref<const std::string&>();
    if (!part.empty() || type == "text") return part;
  }
  if (type == "resource_link") {
    std::string uri = textOf(block, "uri");
    if (uri.empty()) return std::nullopt;
    std::string name = textOf(block, "name");
    return mention(name.empty() ? mentionName(uri) : name, uri);
  }
  if (type == "resource") {
    const Json* resource = member(block, "resource");
    std::string uri = resource ? textOf(*resource, "uri") : "";
    if (uri.empty()) return std::nullopt;
    if (const Json* content = member(*resource, "text"); content && content->is_string()) {
      contexts += "\n\n<context ref=\"" + uri + "\">\n";
      contexts += content->get_ref<const std::string&>();
      contexts += "\n</context>";
    }
    return mention(mentionName(uri), uri);
  }
  return std::nullopt;
}

}  // namespace

std::string extractPromptText(const Json* prompt) {
  if (!prompt || !prompt->is_array()) return "";
  std::string joined, contexts;
  bool first = true;
  for (const Json& block : *prompt) {
    std::optional<std::string> part = partOf(block, contexts);
    if (!part) continue;
    if (!first) joined += '\n';
    joined += *part;
    first = false;
  }
  return std::string(trimSpace(joined)) + contexts;
}

std::string mentionName(std::string_view uri) {
  std::string_view path = uriPath(uri);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::string_view segment = path.substr(path.rfind('/') + 1);  // npos + 1 is 0: the whole path
  return std::string(segment.empty() ? uri : segment);
}

std::string threadTitle(std::string_view userText) {
  std::string_view line;
  while (!userText.empty()) {
    size_t end = userText.find('\n');
    line = trimSpace(userText.substr(0, end));
    if (!line.empty()) break;
    userText = end == std::string_view::npos ? std::string_view() : userText.substr(end + 1);
  }
  if (line.size() <= kTitleMaxBytes) return std::string(line);
  size_t cut = 0;
  while (cut < line.size()) {
    size_t n = decodeRune(line, cut).Size;
    if (cut + n > kTitleMaxBytes) break;
    cut += n;
  }
  return std::string(line.substr(0, cut)) + "\u2026";
}

}  // namespace corvane
