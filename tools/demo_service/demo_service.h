// demo_service.h: the demo agent service: threads, their histories and runs of the demo agent
// kept in memory, behind the HTTP interface the bridge talks to, plus a control API for tests
// (/_demo/rules, /_demo/requests).
#pragma once

#include <httplib.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "demo_agent.h"
#include "fault_rules.h"

namespace corvane::demo {

struct ServiceOptions {
  int DelayMs = 40;  // pause between streamed events
  std::string UserInputField = "user_input";
  AgentOptions Agent;
};

class Service {
 public:
  Service(ServiceOptions options, std::vector<Rule> rules);
  // Routes every request that server receives to this service, which must outlive it.
  void attach(httplib::Server& server);
  // Streams and stalls in progress end at their next step.
  void beginStop() { stopping = true; }

 private:
  struct Thread {
    std::string GraphName, Title;
    Json Messages = Json::array();
    Json NodeExecutions = Json::array();
    int Running = 0;  // streams under way
  };

  void handle(const httplib::Request& req, httplib::Response& res);
  void control(const httplib::Request& req, httplib::Response& res);
  void record(const httplib::Request& req);
  void route(const httplib::Request& req, httplib::Response& res);
  void createThread(const httplib::Request& req, httplib::Response& res);
  void listThreads(const httplib::Request& req, httplib::Response& res);
  void threadStatus(const std::string& id, httplib::Response& res);
  void history(const std::string& id, const httplib::Request& req, httplib::Response& res);
  void run(const std::string& id, const httplib::Request& req, httplib::Response& res);
  void stream(const std::string& id, const httplib::Request& req, httplib::Response& res);
  // Plays the turn of a /run or /stream request and stores it; answers res itself and returns
  // nullopt when the thread is unknown or the body unusable.
  std::optional<Turn> playAndStore(const std::string& id, const httplib::Request& req,
                                   httplib::Response& res, bool streaming);

  const ServiceOptions options;
  RuleBook rules;
  std::atomic<bool> stopping{false};
  // mu guards threads and recorded.
  std::mutex mu;
  std::map<std::string, Thread> threads;
  std::deque<Json> recorded;
};

}  // namespace corvane::demo
