#include "acp/server.h"

#include <atomic>
#include <optional>
#include <string>

#include "acp/scheduler.h"
#include "base/text.h"
#include "platform/log.h"

namespace corvane {

namespace {

enum class ReadResult { Line, End, TooLong };

// Reads one line: ends at '\n' (a '\r' just before it is dropped), or at the end of input for a
// last line without one. A line that with its newline would not fit in kServerMaxLineBytes is
// TooLong; reading stops there.
ReadResult readLine(std::streambuf& in, std::string& line) {
  line.clear();
  bool any = false;
  for (;;) {
    int c = in.sbumpc();
    if (c == std::char_traits<char>::eof()) break;
    any = true;
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return ReadResult::Line;
    }
    if (line.size() + 1 >= kServerMaxLineBytes) return ReadResult::TooLong;
    if (line.capacity() == line.size() && line.capacity() < kServerInitialLineBytes) {
      line.reserve(kServerInitialLineBytes);
    }
    line.push_back(static_cast<char>(c));
  }
  if (!any) return ReadResult::End;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return ReadResult::Line;
}

// Methods that run on the scheduler's workers. Those that talk to the service must, so that a
// long turn never holds up the input loop; resume and close join them because they must come
// after the earlier work of their session (a load that registers it, say). Each names the
// session whose line it joins; a listing names none.
bool runsInLine(const std::string& method) {
  return method == "session/prompt" || method == "session/load" || method == "session/list" ||
         method == "session/resume" || method == "session/close";
}

// One call of runStdioServer: the agent and the output it serves, and what the input loop
// shares with the jobs it queues.
class StdioServer {
 public:
  StdioServer(Agent& agent, LineSink& out) : agent(agent), out(out) {}

  Status run(std::istream& in, const std::function<void()>& interruptInput) {
    out.whenGone([this, &interruptInput] {
      outputGone = true;
      LOG("Stopping: the client closed standard output, so nothing more can be answered");
      agent.stopAllWork();
      if (interruptInput) interruptInput();
    });
    Status result = readRequests(in);
    // Every request already read is still answered, running turns included.
    work.drain();
    out.whenGone(nullptr);  // nothing writes any more
    return result;
  }

 private:
  Status readRequests(std::istream& in);
  void serve(jsonrpcRequest req, uint64_t number);
  void answer(const jsonrpcRequest& req, const std::optional<jsonrpcResponse>& response);

  Agent& agent;
  LineSink& out;
  std::atomic<bool> outputGone{false};
  // Declared after what its jobs use, so that it is gone (its work finished) before they are.
  Scheduler work;
};

// Reads and serves one request a line, in order, until the input ends or the output is gone
// (no error) or reading fails (the reader's error).
Status StdioServer::readRequests(std::istream& in) {
  std::streambuf* buffer = in.rdbuf();
  std::string line;
  uint64_t number = 0;
  for (;;) {
    // Lines already read but not yet served are dropped with the rest.
    if (outputGone) return std::monostate{};
    if (!buffer) return fail("reading standard input: no input stream");
    ReadResult r = readLine(*buffer, line);
    if (r == ReadResult::End) return std::monostate{};
    if (r == ReadResult::TooLong) {
      return fail("reading standard input: line longer than " +
                  std::to_string(kServerMaxLineBytes) + " bytes");
    }
    ++number;
    if (!hasNonSpace(line)) continue;
    Expected<jsonrpcRequest> decoded = decodeRequest(line);
    if (!decoded.ok()) {
      LOG("Failed to parse request: " + decoded.error().Text);
      continue;
    }
    serve(std::move(decoded.value()), number);
  }
}

// Answers req, the request of input line number, at once, or queues it in its session's line.
void StdioServer::serve(jsonrpcRequest req, uint64_t number) {
  if (!runsInLine(req.Method)) {
    answer(req, agent.handleRequest(req, number));
    return;
  }
  std::optional<std::string> session;
  if (req.Method != "session/list") {
    session = RecordReader(paramsObject(req)).text("sessionId");
  }
  // Closing cannot wait for the turn it is to stop; the rest of it waits its turn. Every
  // other request is registered until it is answered, so that a cancel or close of its
  // session reaches it while it waits, and $/cancel_request by its id. A close is done in part
  // already (stopForClose): giving it up could only leave it half done.
  const bool closing = req.Method == "session/close";
  if (closing) {
    agent.stopForClose(*session, number);
  } else {
    agent.beginRequest(req.ID, number, session);
  }
  work.submit(std::move(session), [this, req = std::move(req), number, closing] {
    // Nobody to answer once the output is gone; a request cancelled while in line has been
    // answered.
    if (!outputGone && agent.startRequest(number)) answer(req, agent.handleRequest(req, number));
    if (!closing) agent.endRequest(number);
  });
}

void StdioServer::answer(const jsonrpcRequest& req,
                         const std::optional<jsonrpcResponse>& response) {
  // A notification is handled like any request, but never answered: clients drop (and log)
  // a response without an id, and session/cancel would otherwise earn a stray error.
  if (response && req.HasIDKey) out.writeLine(encodeResponse(*response));
}

}  // namespace

Status runStdioServer(std::istream& in, Agent& agent, LineSink& out,
                      const std::function<void()>& interruptInput) {
  LOG("Starting ACP server on stdin/stdout");
  StdioServer server(agent, out);
  return server.run(in, interruptInput);
}

}  // namespace corvane
