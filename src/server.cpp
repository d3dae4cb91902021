#include "server.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "log.h"
#include "text.h"

namespace corvane {

namespace {

enum class ReadResult { Line, End, TooLong, Error };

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

// What the input thread hands the serving loop, in input order.
struct Item {
  enum Kind { Line, End, Failed } kind;
  std::string text;     // the line, or the reason reading stopped
  uint64_t number = 0;  // of the line, counting from 1
};

class LineQueue {
 public:
  void push(Item item) {
    {
      std::lock_guard<std::mutex> lock(mu);
      items.push_back(std::move(item));
    }
    ready.notify_one();
  }
  Item pop() {
    std::unique_lock<std::mutex> lock(mu);
    ready.wait(lock, [&] { return !items.empty(); });
    Item item = std::move(items.front());
    items.pop_front();
    return item;
  }

 private:
  std::mutex mu;
  std::condition_variable ready;
  std::deque<Item> items;
};

// session/cancel must reach a running turn while the serving loop is busy with it, so the input
// thread acts on it the moment it is read. The serving loop still sees the line in order.
void actOnCancel(const std::string& line, uint64_t lineNumber, CorvaneACPAgent& agent) {
  if (line.find("session/cancel") == std::string::npos) return;
  Expected<jsonrpcRequest> req = decodeRequest(line);
  if (!req.ok() || req.value().Method != "session/cancel") return;
  Json params = paramsObject(req.value());
  std::string sessionID = RecordReader(params).text("sessionId");
  if (agent.requestCancel(sessionID, lineNumber)) {
    LOG("Cancel requested for session " + sessionID);
  } else {
    LOG("Cancel for session " + sessionID + ": no prompt running on it");
  }
}

}  // namespace

Status runStdioServer(std::istream& in, CorvaneACPAgent& agent, LineSink& out) {
  LOG("Starting ACP server on stdin/stdout");
  LineQueue queue;
  std::thread input([&] {
    std::streambuf* buffer = in.rdbuf();
    std::string line;
    uint64_t number = 0;
    for (;;) {
      if (!buffer) {
        queue.push({Item::Failed, "reading standard input: no input stream", 0});
        return;
      }
      ReadResult r = readLine(*buffer, line);
      switch (r) {
        case ReadResult::Line:
          ++number;
          actOnCancel(line, number, agent);
          queue.push({Item::Line, line, number});
          continue;
        case ReadResult::End:
          queue.push({Item::End, "", 0});
          return;
        case ReadResult::TooLong:
          queue.push({Item::Failed,
                      "reading standard input: line longer than " +
                          std::to_string(kServerMaxLineBytes) + " bytes",
                      0});
          return;
        case ReadResult::Error:
          queue.push({Item::Failed, "reading standard input failed", 0});
          return;
      }
    }
  });

  Status result = std::monostate{};
  for (;;) {
    Item item = queue.pop();
    if (item.kind == Item::End) break;
    if (item.kind == Item::Failed) {
      result = fail(item.text);
      break;
    }
    if (!hasNonSpace(item.text)) continue;
    Expected<jsonrpcRequest> req = decodeRequest(item.text);
    if (!req.ok()) {
      LOG("Failed to parse request: " + req.error().Text);
      continue;
    }
    agent.setInputLine(item.number);
    std::optional<jsonrpcResponse> response = agent.handleRequest(req.value());
    // A notification is handled like any request, but never answered: clients drop (and log)
    // a response without an id, and session/cancel would otherwise earn a stray error.
    if (response && req.value().HasIDKey) out.writeLine(encodeResponse(*response));
  }
  input.join();
  return result;
}

}  // namespace corvane
