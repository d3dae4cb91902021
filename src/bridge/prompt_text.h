// prompt_text.h: what the agent is given of a prompt's content blocks, and the thread title an
// editor shows for it.
#pragma once

#include <string>
#include <string_view>

#include "base/gojson.h"

namespace corvane {

// The user text of a prompt, built from its content blocks in order:
// - a block with a non-empty top-level text gives that text, whatever its type; a "text" block
//   with an empty text gives an empty part;
// - a resource_link gives "[@NAME](URI)", NAME being its non-empty name, else mentionName(URI);
// - an embedded resource gives "[@NAME](URI)" with NAME = mentionName(URI), and when it carries
//   text, that text is appended after all parts as "\n\n<context ref=\"URI\">\nTEXT\n</context>";
// - anything else (images, audio, links or resources without a uri, non-objects) gives nothing.
// The parts are joined with "\n" and trimmed of white space at both ends; the context blocks
// follow in the order of their resources. Empty when prompt is null or not a list.
std::string extractPromptText(const Json* prompt);

// The name a mention of uri shows: the last non-empty segment of its path (query and fragment
// left out, so a directory URI ending in '/' names its last directory), else the whole uri.
// The segment is taken as written, percent escapes and all.
std::string mentionName(std::string_view uri);

// The title of a thread whose first user text is userText: its first line that holds more than
// white space, trimmed, and cut to at most kTitleMaxBytes at a UTF-8 character boundary with "…"
// appended when cut. Empty when no line holds more than white space.
constexpr size_t kTitleMaxBytes = 80;
std::string threadTitle(std::string_view userText);

}  // namespace corvane
