// update_writer.h: the session/update notifications of one session, written as typed calls.
#pragma once

#include <string>

#include "acp/line_sink.h"
#include "acp/updates.h"

namespace corvane {

// How the client learns of what befalls a turn beside its content, such as a dropped stream:
// as notices, which are not kept in the conversation, when the client announced that it shows
// them; else as agent text, the only form every client shows.
enum class NoticeForm { AgentText, Notice };

// Writes each update as one line to out. A live turn, a replayed history and a followed run all
// speak to the client through one of these, so what they send has one form.
class UpdateWriter {
 public:
  UpdateWriter(LineSink& out, std::string sessionID);

  const std::string& session() const { return sessionID; }
  LineSink& sink() { return out; }

  void sendUserMessage(const std::string& text);
  void sendAgentMessage(const std::string& text);
  // A tool call the editor shows as a card; status "" leaves the status out.
  void sendStartToolCall(const std::string& tcID, const std::string& title,
                         const RawValue& rawInput, const RawValue& rawOutput,
                         const std::string& status);
  void sendStartToolCallWithContent(const std::string& tcID, const std::string& title,
                                    const std::string& contentText);
  void sendUpdateToolCall(const std::string& tcID, const std::string& status,
                          const RawValue& rawOutput);
  // A tool call that is "completed" with an output text, sent as its raw output and as the
  // content the editor draws in its card: a new one, or the result of one started before.
  void sendFinishedToolCall(const std::string& tcID, const std::string& title,
                            const std::string& output);
  void sendToolCallResult(const std::string& tcID, const std::string& output);
  void sendSessionInfo(const std::string& title, const std::string& updatedAt);
  // A notice (see noticeUpdate): only for a client that announced that it shows them.
  void sendNotice(const std::string& severity, const std::string& title,
                  const std::string& description);

 private:
  void sendNotification(const Json& update);

  LineSink& out;
  std::string sessionID;
};

}  // namespace corvane
