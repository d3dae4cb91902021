// demo_service.h: the demo agent service: threads, their histories and runs of the demo agent
// kept in memory, behind the HTTP interface the bridge talks to, plus a control API for tests
// (/_demo/rules, /_demo/requests).
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demo_agent.h"
#include "fault_rules.h"

namespace corvane::demo {

struct ServiceOptions {
  int DelayMs = 40;  // pause between streamed events
  std::string UserInputField = "user_input";
  // Tool calls are stored in the history with their ids; false stores them by name and
  // arguments only, as some services do.
  bool StoreCallIDs = true;
  AgentOptions Agent;
};

class Service {
 public:
  Service(ServiceOptions options, std::vector<Rule> rules);
  // Stops the runs still going and waits for them.
  ~Service();
  // Routes every request that server receives to this service, which must outlive it.
  void attach(httplib::Server& server);
  // Streams and stalls in progress end at their next step.
  void beginStop() { stopping = true; }

 private:
  struct Thread {
    std::string GraphName, Title;
    Json Messages = Json::array();
    Json NodeExecutions = Json::array();
    int Running = 0;  // streamed runs under way: the thread is "busy" until they end
  };

  // A streamed run. It plays on a thread of its own, at the pace of a model, whether or not a
  // client still reads its stream (as a real service's run goes on when its client's connection
  // drops), and stores each message in the thread's history as soon as it is finished, as a
  // service that checkpoints each step does.
  struct Run {
    std::mutex mu;
    std::condition_variable published;
    std::vector<std::string> lines;  // the event lines played so far, "data: ...\n\n"
    bool over = false;               // the end marker is among the lines
  };
  struct RunThread {
    std::thread worker;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  void handle(const httplib::Request& req, httplib::Response& res);
  void control(const httplib::Request& req, httplib::Response& res);
  void record(const httplib::Request& req);
  void route(const httplib::Request& req, httplib::Response& res, long long cutAfterEvents = -1,
             long long holdAfterEvents = -1);
  void createThread(const httplib::Request& req, httplib::Response& res);
  void listThreads(const httplib::Request& req, httplib::Response& res);
  void threadStatus(const std::string& id, httplib::Response& res);
  void history(const std::string& id, const httplib::Request& req, httplib::Response& res);
  void run(const std::string& id, const httplib::Request& req, httplib::Response& res);
  // cutAfterEvents, holdAfterEvents: see Rule::CutAfterEvents and Rule::HoldAfterEvents.
  void stream(const std::string& id, const httplib::Request& req, httplib::Response& res,
              long long cutAfterEvents, long long holdAfterEvents);
  // Plays the turn of a /run or /stream request; answers res itself and returns nullopt when
  // the thread is unknown or the body unusable.
  std::optional<Turn> play(const std::string& id, const httplib::Request& req,
                           httplib::Response& res);
  // How much of a turn a thread's history holds: the run's place among the node executions and
  // how many of the turn's messages are stored.
  struct Stored {
    size_t Execution = 0;
    size_t Messages = 0;
  };
  // Adds the run of turn to t's history, with the messages finished before any event; mu must
  // be held.
  Stored storeBegin(Thread& t, const Turn& turn);
  // Adds the messages of turn finished once played events have been played; mu must be held.
  void storeFinished(Thread& t, const Turn& turn, Stored& stored, size_t played);
  // Stores the rest of turn, its nodes and its error: the run is over; mu must be held.
  void storeEnd(Thread& t, const Turn& turn, Stored& stored);
  // Adds a whole played turn to t's history; mu must be held.
  void store(Thread& t, const Turn& turn);
  // Publishes the run's events on run at the service's pace, storing in thread id what each
  // finishes. After holdAfterEvents events (when not -1) it waits for a release later than
  // the releaseCount-th.
  void playRun(const std::string& id, Turn turn, const std::shared_ptr<Run>& run,
               long long holdAfterEvents, long long releaseCount);

  const ServiceOptions options;
  RuleBook rules;
  std::atomic<bool> stopping{false};
  std::atomic<long long> releases{0};  // POST /_demo/release calls so far
  // mu guards threads and recorded.
  std::mutex mu;
  std::map<std::string, Thread> threads;
  std::deque<Json> recorded;
  std::list<RunThread> runs;  // guarded by mu; the ended ones are joined at the next run
};

}  // namespace corvane::demo
