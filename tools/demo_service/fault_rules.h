// fault_rules.h: the demo service's fault mode. A rule names the requests it catches and the
// answer that replaces the normal one: any status and body, a body cut into timed writes, a
// connection that stalls or drops mid-body, or a large generated body.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/gojson.h"

namespace corvane::demo {

struct Rule {
  std::string Method;      // "" matches every method
  std::string PathSuffix;  // "" matches every path
  long long Times = -1;    // answers left; -1: no limit
  int StatusCode = 200;
  std::string Body;
  std::string ContentType;  // "": text/event-stream for a path ending in /stream, else JSON
  std::vector<std::string> Pieces;
  long long PieceDelayMs = 0;  // pause before every write after the first
  bool Drip = false;           // body and pieces go out one byte per write
  long long StallMs =
      0;              // after the writes, hold the connection silent; -1: until the client leaves
  bool Drop = false;  // after the writes, close the connection without ending the body
  // For a run's stream: the agent's normal run plays, and after this many events the
  // connection is closed without ending the body while the run goes on to its end. -1: no cut.
  long long CutAfterEvents = -1;
  // For a run's stream: after this many events the run waits, busy, until the control API's
  // POST /_demo/release (or the service's stop), as a run whose next step takes its time. -1:
  // no wait. With a cut, the run goes on without its client all the same.
  long long HoldAfterEvents = -1;
  std::optional<Json> RepeatPayload;
  long long RepeatCount = 0;
  // Paced repeats: one write per event, the n-th due interval_us * n after the first. For
  // latency measurements; at most a minute. 0 keeps the events gathered into large writes.
  long long RepeatIntervalUs = 0;
  // When not empty, every occurrence of this text in an event is replaced, just before the
  // event is written, by the steady (monotonic) clock in nanoseconds, so a reader on the same
  // machine can tell how long the event took to reach it.
  std::string RepeatStamp;
  long long FillBytes = 0;
};

// Reads a JSON array of rule objects. Fails on an unknown key or a value of the wrong kind, so
// that a misspelt rule is reported instead of silently never matching.
Expected<std::vector<Rule>> parseRules(std::string_view text);

// The active rules; safe to use from the server's worker threads.
class RuleBook {
 public:
  void replace(std::vector<Rule> rules);
  // The first rule that matches method and path, its use counted (a rule whose times run out is
  // removed); nullopt when none matches.
  std::optional<Rule> take(const std::string& method, const std::string& path);

 private:
  std::mutex mu;
  std::vector<Rule> rules;
};

// Sleeps for ms in short steps; false as soon as stopping is set.
bool pauseFor(std::chrono::milliseconds ms, const std::atomic<bool>& stopping);

// Sets res to the rule's answer. The body is written in this order: body, fill_bytes,
// repeat_event, pieces; then the stall, then the drop or the regular end of the body. Waiting
// writes give up once stopping is set, which must outlive res.
void answerWithRule(const Rule& rule, const httplib::Request& req, httplib::Response& res,
                    const std::atomic<bool>& stopping);

}  // namespace corvane::demo
