#include "bridge/run_follower.h"

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "base/text.h"
#include "platform/log.h"

namespace corvane {

namespace {

constexpr std::chrono::milliseconds kStopLookEvery{50};

// The states in which a service reports a thread whose run is not over.
bool stillRunning(const std::string& status) {
  return status == "busy" || status == "running" || status == "pending";
}

// Waits for pause, looking at stop meanwhile; false when stop was set.
bool pauseUnlessStopped(std::chrono::milliseconds pause, const std::atomic<bool>* stop) {
  auto until = std::chrono::steady_clock::now() + pause;
  while (!*stop) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, kStopLookEvery));
  }
  return false;
}

}  // namespace

Expected<FoundRun> findRun(const History& history, const std::string& userText) {
  FoundRun found;
  std::string opening;
  bool opened = false;
  auto collect = [&](const Json& list, size_t from) {
    for (size_t i = from; i < list.size(); ++i) {
      if (list[i].is_object()) found.Messages.push_back(&list[i]);
    }
  };
  if (!history.NodeExecutions.empty()) {
    found.Run = &history.NodeExecutions.back();
    const Json& list = listOf(*found.Run, "messages");
    for (size_t i = 0; i < list.size(); ++i) {
      if (textOf(list[i], "type") != "human") continue;
      opening = textOf(list[i], "content");
      opened = true;
      collect(list, i + 1);
      break;
    }
  } else {
    const Json& list = history.Messages;
    for (size_t i = list.size(); i-- > 0;) {
      if (textOf(list[i], "type") != "human") continue;
      opening = textOf(list[i], "content");
      opened = true;
      collect(list, i + 1);
      break;
    }
  }
  if (!opened || opening != userText) {
    return fail("the thread's last run is not this turn's");
  }
  return found;
}

namespace {

// Goes through a found run's messages in order and shows what the turn's record says the user
// has not seen of each, noting it in the record as it goes. The same run may be gone through
// again as the service stores more of it: each look takes the record's texts and cards in the
// order the earlier looks left them, so nothing is shown twice.
class RestOfRun {
 public:
  RestOfRun(const FoundRun& run, TurnRecord& turn, UpdateWriter& out, const IDSource& ids)
      : run(run), turn(turn), out(out), ids(ids) {}

  Recovered show(RunState state) {
    for (const Json* msg : run.Messages) {
      const std::string type = textOf(*msg, "type");
      if (type == "ai") showAgentMessage(*msg);
      if (type == "tool") showToolResult(*msg);
    }
    if (state == RunState::Over) showError();
    return shown;
  }

 private:
  void showAgentMessage(const Json& msg);
  void showToolCalls(const std::vector<const Json*>& calls);
  std::string showToolCall(const Json& call, const std::string& name);
  const TurnRecord::Card* untakenCard(const std::string& name) const;
  void showText(const std::string& node, const std::string& content, bool callsTools);
  void showRestOfText(TurnRecord::Text& before, const std::string& content);
  void noteText(const std::string& node, const std::string& content);
  void showToolResult(const Json& msg);
  std::string callAnswered(const Json& result);
  void showFinishedCard(const std::string& title, const std::string& text);
  void showAgentText(const std::string& text);
  void showError();
  TurnRecord::Text* takeShown(const std::string& node);

  const FoundRun& run;
  TurnRecord& turn;
  UpdateWriter& out;
  const IDSource& ids;
  Recovered shown;
  // The texts the turn showed, per node, taken in order by the stored messages of that node.
  std::map<std::string, size_t> nextText;
  // The tool calls of the last message that made any, in order: the id of the card each one
  // has, its tool's name, and whether a tool message answered it yet.
  struct Asked {
    std::string ID, Name;
    bool Answered = false;
  };
  std::vector<Asked> lastCalls;
  std::set<std::string> taken;  // the cards of the turn that a stored call has
};

// The tool calls the message makes, then its text.
void RestOfRun::showAgentMessage(const Json& msg) {
  std::vector<const Json*> calls;
  for (const Json& call : listOf(msg, "tool_calls")) {
    if (call.is_object()) calls.push_back(&call);
  }
  showToolCalls(calls);
  showText(textOf(msg, "name"), textOf(msg, "content"), !calls.empty());
}

void RestOfRun::showToolCalls(const std::vector<const Json*>& calls) {
  if (calls.empty()) return;
  lastCalls.clear();
  for (const Json* call : calls) {
    std::string name = textOf(*call, "name");
    if (name.empty()) name = "unknown";
    lastCalls.push_back(Asked{showToolCall(*call, name), name});
  }
}

// The id of the call's card: the one the turn showed for it, or else one opened now; "" when no
// id could be made for it.
std::string RestOfRun::showToolCall(const Json& call, const std::string& name) {
  std::string id = textOf(call, "id");
  if (id.empty()) {
    // Some services store calls by name and arguments only. The stream showed the run's calls
    // in the order the run made them, so such a call is the first card of its tool that no
    // earlier call has; opening another would leave that card to fail when the turn ends.
    if (const TurnRecord::Card* card = untakenCard(name)) {
      taken.insert(card->ID);
      return card->ID;
    }
    std::optional<std::string> ours = newToolCallID(ids);
    if (!ours) return "";
    id = *ours;
  } else if (turn.ToolCalls.count(id)) {
    taken.insert(id);
    return id;
  } else {
    turn.ToolCalls.insert(id);
  }
  turn.noteCallCard(id, name, TurnRecord::CallState::Pending);
  taken.insert(id);
  const Json* args = member(call, "args");
  out.sendStartToolCall(id, name, args && !args->is_null() ? RawValue(*args) : std::nullopt,
                        std::nullopt, "in_progress");
  ++shown.ToolCalls;
  return id;
}

const TurnRecord::Card* RestOfRun::untakenCard(const std::string& name) const {
  for (const TurnRecord::Card& card : turn.CallCards) {
    if (card.Name == name && !taken.count(card.ID)) return &card;
  }
  return nullptr;
}

void RestOfRun::showText(const std::string& node, const std::string& content, bool callsTools) {
  if (content.empty()) return;
  if (TurnRecord::Text* before = takeShown(node)) return showRestOfText(*before, content);
  // Never shown. The text of a message that calls tools reaches the user only as tokens; it is
  // noted all the same, so that a later look takes it for this message and not for the next.
  if (callsTools) return noteText(node, content);
  if (node.empty() || node == "agent") {
    showAgentText(content);
    return noteText(node, content);
  }
  showFinishedCard(node, content);  // another node's work, as a live turn shows it
}

void RestOfRun::showRestOfText(TurnRecord::Text& before, const std::string& content) {
  // Only the rest after an exact start that was shown; anything else is left alone. The stored
  // message is whole, so the text is complete now.
  if (before.Open && content.size() > before.Content.size() &&
      content.compare(0, before.Content.size(), before.Content) == 0) {
    showAgentText(content.substr(before.Content.size()));
    before.Content = content;
  }
  before.Open = false;
}

// A stored message's text that the turn had not shown before, as whole; this look's next text
// of the node comes after it.
void RestOfRun::noteText(const std::string& node, const std::string& content) {
  turn.Texts.push_back(TurnRecord::Text{node, content, false, false});
  nextText[node] = turn.Texts.size();
}

void RestOfRun::showToolResult(const Json& msg) {
  const std::string id = callAnswered(msg);
  const std::string content = textOf(msg, "content");
  if (!id.empty() && turn.pendingToolCalls.count(id)) {
    // Its card is open: the result completes it.
    out.sendToolCallResult(id, content);
    turn.pendingToolCalls.erase(id);
    ++shown.Results;
    return;
  }
  if (!id.empty() && (turn.ToolCalls.count(id) || taken.count(id))) return;  // answered before
  const std::string name = textOf(msg, "name");
  showFinishedCard(name.empty() ? "tool" : name, content);
}

// The id of the call that a tool message answers: the one it names; else, among the calls of
// the last message that made any that no result answered yet, the first of the tool that the
// message names, or else the first of all (the first result answers the first call).
std::string RestOfRun::callAnswered(const Json& result) {
  const std::string named = textOf(result, "tool_call_id");
  const std::string tool = textOf(result, "name");
  Asked* first = nullptr;
  Asked* byName = nullptr;
  for (Asked& call : lastCalls) {
    if (call.Answered) continue;
    if (!named.empty()) {
      if (call.ID == named) call.Answered = true;
      continue;
    }
    if (first == nullptr) first = &call;
    if (!tool.empty() && call.Name == tool) {
      byName = &call;
      break;
    }
  }
  if (!named.empty()) return named;
  Asked* answered = byName != nullptr ? byName : first;
  if (answered == nullptr) return "";
  answered->Answered = true;
  return answered->ID;
}

// A card that opens finished, for a text not shown before in any card or labelled line.
void RestOfRun::showFinishedCard(const std::string& title, const std::string& text) {
  if (text.empty() || turn.Outputs.count(text)) return;
  std::optional<std::string> id = newToolCallID(ids);
  if (!id) return;
  out.sendFinishedToolCall(*id, title, text);
  turn.Outputs.insert(text);
  ++shown.Cards;
}

void RestOfRun::showAgentText(const std::string& text) {
  out.sendAgentMessage(text);
  shown.TextBytes += text.size();
}

void RestOfRun::showError() {
  const std::string error = run.Run ? textOf(*run.Run, "error") : "";
  if (error.empty() || turn.ErrorShown) return;
  out.sendAgentMessage("[error] " + error);
  turn.ErrorShown = true;
}

// The next text that the turn showed of node, past those that earlier messages took.
TurnRecord::Text* RestOfRun::takeShown(const std::string& node) {
  size_t& at = nextText[node];
  for (; at < turn.Texts.size(); ++at) {
    if (turn.Texts[at].Node == node) return &turn.Texts[at++];
  }
  return nullptr;
}

}  // namespace

Recovered showRestOfRun(const FoundRun& run, RunState state, TurnRecord& turn, UpdateWriter& out,
                        const IDSource& ids) {
  return RestOfRun(run, turn, out, ids).show(state);
}

void Recovered::add(const Recovered& more) {
  TextBytes += more.TextBytes;
  ToolCalls += more.ToolCalls;
  Results += more.Results;
  Cards += more.Cards;
}

RunFollower::RunFollower(ServiceClient& client, UpdateWriter& writer, TurnRecord& record,
                         IDSource source, std::chrono::milliseconds silenceLimit,
                         const std::atomic<bool>* stopFlag, HttpHeaders traceHeaders,
                         NoticeForm noticeForm, FollowPace followPace)
    : service(client),
      out(writer),
      turn(record),
      ids(std::move(source)),
      silence(silenceLimit),
      stop(stopFlag),
      trace(std::move(traceHeaders)),
      notices(noticeForm),
      pace(followPace),
      lastAnswer(record.LastHeard) {}

Exchange RunFollower::within(std::chrono::milliseconds limit) const {
  return Exchange{stop, trace, std::max(limit, std::chrono::milliseconds(1))};
}

// The user hears of the drop at once, as the turn may now be quiet for a long while. As agent
// text the message stays in the conversation for good, so a client that shows notices gets one.
void RunFollower::tellOfDrop() {
  if (notices == NoticeForm::Notice) {
    out.sendNotice("warning", "The connection to the service dropped",
                   "The run goes on there; following it to show the rest of this turn.");
    return;
  }
  out.sendAgentMessage("\n\n(The connection to the service dropped; following the run there.)\n\n");
}

Status RunFollower::waitForRunEnd(const std::string& threadID, const std::string& userText) {
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds pause = pace.FirstStatusPause;
  nextLook = Clock::now() + pace.LookAtRunEvery;
  for (bool first = true;; first = false) {
    const Clock::time_point deadline = lastAnswer + silence;
    if (!first) {
      if (Clock::now() + pause >= deadline) return fail(silenceLimitText(silence));
      if (!pauseUnlessStopped(pause, stop)) return cancelledFailure();
      pause = std::min(pause * 2, pace.LongestStatusPause);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(silenceLimitText(silence));
    Expected<HttpResponse> answer = service.threadStatus(threadID, within(left));
    if (stopped()) return cancelledFailure();
    if (!answer.ok()) {
      if (answer.error().is(Failure::Kind::Cancelled)) return cancelledFailure();
      LOG("Status of thread " + threadID + ": " + answer.error().Text);
      continue;  // the connection may come back: asked again after the pause
    }
    if (answer.value().StatusCode != 200) {
      LOG("Status of thread " + threadID + ": " + answer.value().StatusText);
      continue;
    }
    lastAnswer = Clock::now();
    const std::string& body = answer.value().Body;
    Expected<Json> parsed = parseJSON(body);
    const Json* status = parsed.ok() ? member(parsed.value(), "status") : nullptr;
    if (status == nullptr || !status->is_string()) {
      return fail("the status answer does not say whether the run is over: " + truncate(body, 200));
    }
    if (!stillRunning(status->get<std::string>())) return std::monostate{};
    if (Clock::now() >= nextLook) {
      if (Status looked = lookAtBusyRun(threadID, userText); !looked.ok()) return looked;
    }
  }
}

Expected<History> RunFollower::readHistory(const std::string& threadID,
                                           std::chrono::milliseconds limit) {
  Expected<HttpResponse> answer = service.history(threadID, within(limit));
  if (stopped() || (!answer.ok() && answer.error().is(Failure::Kind::Cancelled)))
    return cancelledFailure();
  if (!answer.ok()) return fail("fetching the history: " + answer.error().Text);
  if (answer.value().StatusCode != 200) {
    return fail("fetching the history: " + answer.value().StatusText);
  }
  lastAnswer = std::chrono::steady_clock::now();
  Expected<History> history = decodeHistory(std::move(answer.value().Body));
  if (!history.ok()) return fail("the history could not be read: " + history.error().Text);
  return history;
}

// Shows what the run has finished so far. A service that stores each step as it finishes has
// part of the run in the thread's history; one that stores the run at its end has none of it
// yet, which is no failure: nothing new has come. A read that fails is left to the next look,
// or to the one at the run's end, which decides.
Status RunFollower::lookAtBusyRun(const std::string& threadID, const std::string& userText) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point began = Clock::now();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lastAnswer + silence - began);
  Expected<History> history = readHistory(threadID, left);
  const Clock::time_point ended = Clock::now();
  nextLook = ended + std::max<Clock::duration>(pace.LookAtRunEvery, ended - began);
  if (!history.ok()) {
    if (history.error().is(Failure::Kind::Cancelled)) return history.error();
    LOG("Looking at the run of thread " + threadID + ": " + history.error().Text);
    return std::monostate{};
  }
  Expected<FoundRun> run = findRun(history.value(), userText);
  if (run.ok()) recovered.add(showRestOfRun(run.value(), RunState::Going, turn, out, ids));
  return std::monostate{};
}

Status RunFollower::follow(const std::string& threadID, const std::string& userText,
                           const Failure& lost) {
  const std::string& sessionID = out.session();
  LOG("Stream of session " + sessionID + " lost (" + lost.Text + "); following its run");
  tellOfDrop();
  auto giveUp = [&](const std::string& why) -> Failure {
    LOG("Following the run of session " + sessionID + " failed: " + why);
    Failure f = lost;
    f.What = Failure::Kind::FollowFailed;
    return f;
  };

  if (Status ended = waitForRunEnd(threadID, userText); !ended.ok()) {
    if (ended.error().is(Failure::Kind::Cancelled)) return ended.error();
    return giveUp(ended.error().Text);
  }
  Expected<History> history = readHistory(threadID, silence);
  if (!history.ok()) {
    if (history.error().is(Failure::Kind::Cancelled)) return history.error();
    return giveUp(history.error().Text);
  }
  Expected<FoundRun> run = findRun(history.value(), userText);
  if (!run.ok()) return giveUp(run.error().Text);
  recovered.add(showRestOfRun(run.value(), RunState::Over, turn, out, ids));
  LOG("Followed the run of session " + sessionID + " to its end: recovered " +
      std::to_string(recovered.TextBytes) + " bytes of text, " +
      std::to_string(recovered.ToolCalls) + " tool calls, " + std::to_string(recovered.Results) +
      " tool results, " + std::to_string(recovered.Cards) + " finished cards");
  return std::monostate{};
}

}  // namespace corvane
