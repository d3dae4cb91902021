#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>

#include "support/bridge_rig.h"
#include "support/fake_transport.h"

namespace corvane {
namespace {

TEST(BridgeTest, NewSessionMakesTwoIdsAndTouchesNoService) {
  BridgeRig rig;
  Json first = rig.call("session/new", {{"cwd", "/w"}});
  Json second = rig.call("session/new", {{"cwd", 5}});
  EXPECT_EQ(first["result"], Json({{"sessionId", "id-1"}}));
  EXPECT_EQ(second["result"], Json({{"sessionId", "id-3"}}));
  EXPECT_TRUE(rig.http.requests.empty());
  SessionState s = *rig.agent->session("id-1");
  EXPECT_EQ(s.ThreadID, "id-2");
  EXPECT_EQ(s.Cwd, "/w");
  EXPECT_EQ(s.Title, "Session with my_agent");
  EXPECT_EQ(rig.agent->session("id-3")->Cwd, "");
  EXPECT_NE(rig.log.str().find("Created ACP session id-1 -> thread id-2 (agent=my_agent)"),
            std::string::npos);
}

TEST(BridgeTest, NewSessionFailsCleanlyWhenNoIdCanBeMade) {
  BridgeRig rig;
  rig.agent->makeUUID = []() -> Expected<std::string> { return fail("entropy gone"); };
  Json response = rig.call("session/new", Json::object());
  EXPECT_EQ(response["error"]["code"], -32603);
  EXPECT_EQ(rig.agent->sessionCount(), 0u);
  EXPECT_NE(rig.log.str().find("entropy gone"), std::string::npos);
}

TEST(BridgeTest, ListOffersServiceThreadsAndRegistersThem) {
  BridgeRig rig;
  rig.http.answers.push_back(
      answer(200, R"({"abcdefghijk":{"title":"Trip plan"},"xyz12":{"graph_name":"other"},)"
                  R"("0123456789":{"title":5,"graph_name":7}})"));
  Json response = rig.call("session/list", {{"cwd", "/w"}, {"cursor", "c"}});
  EXPECT_EQ(rig.http.requests[0].URL,
            "http://svc/api/v1/thread/?graph_name=my_agent&user_input_field=user_input");
  Json want = Json::array({
      {{"sessionId", "0123456789"}, {"cwd", "/w"}, {"title", "my_agent - 01234567"}},
      {{"sessionId", "abcdefghijk"}, {"cwd", "/w"}, {"title", "Trip plan"}},
      {{"sessionId", "xyz12"}, {"cwd", "/w"}, {"title", "other - xyz12"}},
  });
  EXPECT_EQ(response["result"]["sessions"], want);
  EXPECT_EQ(rig.agent->session("xyz12")->ThreadID, "xyz12");

  // Listing again registers nothing twice; a new title shows but the session keeps its own.
  rig.http.answers.push_back(answer(200, R"({"xyz12":{"title":"Renamed"}})"));
  response = rig.call("session/list", Json::object());
  EXPECT_EQ(response["result"]["sessions"][0]["title"], "Renamed");
  EXPECT_EQ(rig.agent->session("xyz12")->Title, "other - xyz12");
  EXPECT_EQ(rig.agent->sessionCount(), 3u);
}

TEST(BridgeTest, ListFallsBackToTheLocalTable) {
  struct Case {
    const char* name;
    FakeAnswer service;
    bool logged;
    int refused = 0;  // the status of a refusal of the credentials that the log names, or 0
  };
  const Case cases[] = {
      {"status 500", answer(500, "{}"), false},
      {"not JSON", answer(200, "<html>"), false},
      {"an array", answer(200, "[]"), false},
      {"a thread that is not an object", answer(200, R"({"t":"x"})"), false},
      {"unreachable", noAnswer("connection refused"), true},
      {"status 401", answer(401, ""), false, 401},
      {"status 403", answer(403, ""), false, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeRig rig;
    std::string here = rig.newSession("/here");
    rig.newSession("/elsewhere");
    rig.http.answers.push_back(c.service);
    Json response = rig.call("session/list", {{"cwd", "/here"}});
    Json want =
        Json::array({{{"sessionId", here}, {"cwd", "/here"}, {"title", "Session with my_agent"}}});
    EXPECT_EQ(response["result"]["sessions"], want);
    EXPECT_EQ(rig.log.str().find("Failed to fetch threads from backend: connection refused") !=
                  std::string::npos,
              c.logged);
    if (c.refused != 0) {
      EXPECT_NE(rig.log.str().find("Listing threads: The service refused the credentials (" +
                                   std::to_string(c.refused) +
                                   "): check -ei-token (EI_TOKEN) and -ts-tenant (TS_TENANT). "
                                   "Listing this bridge's own sessions instead.\n"),
                std::string::npos)
          << rig.log.str();
    } else {
      EXPECT_EQ(rig.log.str().find("refused the credentials"), std::string::npos);
    }
  }
}

// Clients read every listed cwd as an absolute path. Each entry shows the cwd that a session of
// this bridge holds for the thread, else the request's, else the bridge's own directory; the
// local table stands in by the same rule.
TEST(BridgeTest, ListedCwdIsTheSessionsElseTheRequestsElseTheBridges) {
  BridgeRig rig;
  rig.agent->workingDirectory = "/bridge";
  const std::string made = rig.newSession("/mine");
  const std::string madeThread = rig.agent->session(made)->ThreadID;
  rig.call("session/resume", {{"sessionId", "resumed"}, {"cwd", "/resumed"}});
  const std::string threads =
      R"({")" + madeThread + R"(":{"title":"a"},"resumed":{"title":"b"},"other":{"title":"c"}})";
  auto cwds = [](const Json& response) {
    std::map<std::string, std::string> byID;
    for (const Json& entry : response["result"]["sessions"])
      byID[entry["sessionId"]] = entry["cwd"];
    return byID;
  };
  using Cwds = std::map<std::string, std::string>;

  rig.http.answers.push_back(answer(200, threads));
  EXPECT_EQ(cwds(rig.call("session/list", {{"cwd", "/asked"}})),
            (Cwds{{madeThread, "/mine"}, {"resumed", "/resumed"}, {"other", "/asked"}}));
  // The listing gave "other" no cwd of its own: the next request's shows, or the bridge's.
  rig.http.answers.push_back(answer(200, threads));
  EXPECT_EQ(cwds(rig.call("session/list", Json::object())),
            (Cwds{{madeThread, "/mine"}, {"resumed", "/resumed"}, {"other", "/bridge"}}));

  // The local table, where the listing registered both threads; "other" belongs to every cwd.
  rig.http.answers.push_back(answer(500, ""));
  EXPECT_EQ(
      cwds(rig.call("session/list", Json::object())),
      (Cwds{
          {made, "/mine"}, {madeThread, "/mine"}, {"resumed", "/resumed"}, {"other", "/bridge"}}));
  rig.http.answers.push_back(answer(500, ""));
  EXPECT_EQ(cwds(rig.call("session/list", {{"cwd", "/asked"}})), (Cwds{{"other", "/asked"}}));

  // A thread first met in a listing takes the cwd of a later load or resume.
  rig.call("session/resume", {{"sessionId", "other"}, {"cwd", "/later"}});
  rig.http.answers.push_back(answer(200, threads));
  EXPECT_EQ(cwds(rig.call("session/list", {{"cwd", "/asked"}}))["other"], "/later");
}

TEST(BridgeTest, EmptyListIsAnEmptyArray) {
  for (const char* body : {"{}", "null"}) {
    BridgeRig rig;
    rig.http.answers.push_back(answer(200, body));
    EXPECT_EQ(rig.call("session/list", Json::object())["result"],
              Json({{"sessions", Json::array()}}));
  }
  BridgeRig rig;
  rig.http.answers.push_back(answer(500, ""));
  EXPECT_EQ(rig.call("session/list", Json::object())["result"],
            Json({{"sessions", Json::array()}}));
}

// session/load and session/resume both take up a thread the bridge does not hold yet, under the
// thread's id, and leave a session it holds as it is; only the load fetches and replays the
// history, before it answers. Either way, a prompt then runs on that thread.
TEST(BridgeTest, LoadAndResumeRegisterTheThread) {
  struct Case {
    const char* method;
    bool fetches;
  };
  const Case cases[] = {{"session/load", true}, {"session/resume", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    BridgeRig rig;
    if (c.fetches) {
      rig.http.answers.push_back(answer(200, R"({"messages":[{"type":"human","content":"hi"}]})"));
    }
    Json response =
        rig.call(c.method,
                 {{"sessionId", "0123456789abcdef"}, {"cwd", "/w"}, {"mcpServers", Json::array()}});
    EXPECT_EQ(response["result"], Json::object());
    if (c.fetches) {
      ASSERT_EQ(rig.http.requests.size(), 1u);
      EXPECT_EQ(rig.http.requests[0].URL,
                "http://svc/api/v1/thread/0123456789abcdef/history?include_node_history=true&"
                "user_input_field=user_input");
      std::vector<Json> updates = rig.updates();
      ASSERT_EQ(updates.size(), 1u);
      EXPECT_EQ(updates[0]["params"]["update"]["sessionUpdate"], "user_message_chunk");
    } else {
      EXPECT_TRUE(rig.http.requests.empty());
      EXPECT_TRUE(rig.updates().empty());
    }
    SessionState s = *rig.agent->session("0123456789abcdef");
    EXPECT_EQ(s.ThreadID, "0123456789abcdef");
    EXPECT_EQ(s.Title, "my_agent - 01234567");
    EXPECT_EQ(s.Cwd, "/w");

    // A known session keeps its entry; a load still fetches the history under the id named.
    std::string made = rig.newSession("/mine");
    rig.http.requests.clear();
    rig.call(c.method, {{"sessionId", made}, {"cwd", "/other"}});
    EXPECT_EQ(rig.agent->session(made)->Cwd, "/mine");
    if (c.fetches) {
      ASSERT_EQ(rig.http.requests.size(), 1u);
      EXPECT_EQ(rig.http.requests[0].URL.find("http://svc/api/v1/thread/" + made + "/history"), 0u);
    } else {
      EXPECT_TRUE(rig.http.requests.empty());
    }

    rig.http.answers.push_back(answer(200, ""));  // probe: the thread exists
    rig.http.answers.push_back(answer(200, ""));  // an empty stream
    rig.call("session/prompt", {{"sessionId", "0123456789abcdef"}, {"prompt", Json::array()}});
    EXPECT_EQ(rig.http.requests.back().URL, "http://svc/api/v1/thread/0123456789abcdef/stream");
  }
}

TEST(BridgeTest, CloseForgetsTheSession) {
  BridgeRig rig;
  // An unknown session is already what the client asks for: the same empty result as a close
  // of a session held. Params that name no session at all are the client's mistake.
  EXPECT_EQ(rig.call("session/close", {{"sessionId", "nope"}}),
            Json({{"jsonrpc", "2.0"}, {"id", 7}, {"result", Json::object()}}));
  const Json malformed[] = {
      Json::object(), {{"sessionId", 5}}, {{"sessionId", nullptr}}, Json::array({"nope"}), nullptr};
  for (const Json& params : malformed) {
    SCOPED_TRACE(params.dump());
    EXPECT_EQ(rig.call("session/close", params)["error"],
              Json({{"code", -32602}, {"message", "Invalid params: sessionId must be a string"}}));
  }
  std::string id = rig.newSession("/w");
  std::string kept = rig.newSession("/w");
  EXPECT_EQ(rig.call("session/close", {{"sessionId", id}})["result"], Json::object());
  EXPECT_FALSE(rig.agent->session(id).has_value());
  EXPECT_EQ(rig.call("session/prompt", {{"sessionId", id}, {"prompt", Json::array()}})["error"],
            Json({{"code", -32602}, {"message", "Unknown session: " + id}}));
  EXPECT_EQ(rig.call("session/close", {{"sessionId", id}}),
            Json({{"jsonrpc", "2.0"}, {"id", 7}, {"result", Json::object()}}));
  rig.http.answers.push_back(answer(500, ""));  // the local table stands in for the listing
  Json listed = rig.call("session/list", Json::object())["result"]["sessions"];
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["sessionId"], kept);
}

// $/cancel_request as the server plays it: a request still in line is answered -32800 at once
// and never starts; one that has started (the cancel landing just before its work begins)
// answers so itself. Neither reaches the service nor takes up a session.
TEST(BridgeTest, ARequestCancelledBeforeItsWorkBeginsDoesNothing) {
  BridgeRig rig;
  std::string id = rig.newSession();
  struct Case {
    const char* method;
    Json params;
    std::optional<std::string> session;
  };
  const Case cases[] = {
      {"session/prompt", {{"sessionId", id}, {"prompt", Json::array()}}, id},
      {"session/load", {{"sessionId", "t1"}, {"cwd", "/w"}}, "t1"},
      {"session/resume", {{"sessionId", "t2"}, {"cwd", "/w"}}, "t2"},
      {"session/list", Json::object(), std::nullopt},
  };
  const Json cancelled = {{"code", -32800}, {"message", "Request cancelled"}};
  uint64_t line = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const size_t sessions = rig.agent->sessionCount();
    ++line;
    rig.agent->beginRequest(Json(line), line, c.session);
    EXPECT_TRUE(rig.agent->cancelRequest(Json(line)));
    EXPECT_TRUE(rig.agent->cancelRequest(Json(line))) << "a second cancel: no second answer";
    EXPECT_EQ(rig.out.taken(), std::vector<std::string>{
                                   R"({"jsonrpc":"2.0","id":)" + std::to_string(line) +
                                   R"(,"error":{"code":-32800,"message":"Request cancelled"}})"});
    EXPECT_FALSE(rig.agent->startRequest(line));
    rig.agent->endRequest(line);
    EXPECT_FALSE(rig.agent->cancelRequest(Json(line))) << "an answered request is gone";

    ++line;
    rig.agent->beginRequest(Json(line), line, c.session);
    EXPECT_TRUE(rig.agent->startRequest(line));
    EXPECT_TRUE(rig.agent->cancelRequest(Json(line)));
    EXPECT_EQ(rig.call(c.method, c.params, line)["error"], cancelled);
    rig.agent->endRequest(line);
    EXPECT_TRUE(rig.http.requests.empty());
    EXPECT_TRUE(rig.out.taken().empty());
    EXPECT_EQ(rig.agent->sessionCount(), sessions);

    // Ids are told apart by kind as well as value: 13 is not "13". This one runs.
    ++line;
    rig.agent->beginRequest(Json(line), line, c.session);
    EXPECT_FALSE(rig.agent->cancelRequest(Json(std::to_string(line))));
    EXPECT_TRUE(rig.agent->startRequest(line));
    EXPECT_FALSE(rig.call(c.method, c.params, line).contains("error"));
    rig.agent->endRequest(line);
    rig.http.requests.clear();
    (void)rig.out.taken();
  }
  EXPECT_EQ(rig.agent->sessionCount(), 3u);  // t1 and t2 from the load and resume that ran
  // The notification itself is never answered; sent as a request, it gets an empty result.
  jsonrpcRequest note;
  note.Method = "$/cancel_request";
  note.Params = Json{{"requestId", 99}};
  EXPECT_FALSE(rig.agent->handleRequest(note).has_value());
  EXPECT_EQ(rig.call("$/cancel_request", {{"requestId", 99}})["result"], Json::object());
}

// A turn must not hold the bridge lock while it writes or makes an id: another thread (the one
// that reads session/cancel) takes it meanwhile. A probe thread tries the lock at each of those
// moments; were the lock held, the probe would wait until the call returned.
class LockProbe : public LineSink {
 public:
  void attach(CorvaneACPAgent& a) {
    agent = &a;
    a.makeUUID = [this]() -> Expected<std::string> {
      probe("making an id");
      return "id-" + std::to_string(++ids);
    };
  }
  void writeLine(std::string_view line) override {
    probe("writing " + std::string(line));
    lines.emplace_back(line);
  }
  ~LockProbe() override {
    for (auto& p : probes) p.wait();
  }
  std::vector<std::string> lines;

 private:
  void probe(const std::string& what) {
    auto probe = std::async(std::launch::async, [this] { agent->sessionCount(); });
    if (probe.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "bridge lock held while " << what;
    }
    probes.push_back(std::move(probe));  // must outlive the lock, if it was held
  }
  CorvaneACPAgent* agent = nullptr;
  int ids = 0;
  std::vector<std::future<void>> probes;
};

TEST(BridgeTest, ATurnNeverHoldsTheLockWhileWritingOrMakingIDs) {
  FakeTransport http;
  LockProbe sink;
  BridgeConfig config;
  config.serviceURL = "http://svc";
  config.agentName = "my_agent";
  CorvaneACPAgent agent(config, http, sink);
  sink.attach(agent);
  const char* blocks[] = {
      R"(data: {"event":"token_stream","node":"w","update_content":"a"})",
      R"(data: {"event":"agent_message","node":"p","update_content":"b"})",
      R"(data: {"event":"agent_message","update_content":{"tool_calls":[{"name":"a"},{"id":"c"}]}})",
      R"(data: {"event":"tools_message","update_content":"r"})",
      R"(data: {"event":"tools_message","update_content":{"tool_calls":[{"name":"a"}]}})",
      R"(data: {"event":"node_message","node":"w","update_content":"c"})",
      R"(data: {"event":"interrupt_message","update_content":"d"})",
      R"(data: {"event":"error","error":"e"})",
  };
  std::string body;
  for (const char* block : blocks) body += std::string(block) + "\n\n";
  http.answers.push_back(answer(200, ""));    // the thread's status
  http.answers.push_back(answer(200, body));  // the stream
  jsonrpcRequest req;
  req.ID = Json(1);
  req.Method = "session/new";
  req.Params = Json{{"cwd", "/w"}};
  std::string id = Json::parse(encodeResponse(*agent.handleRequest(req)))["result"]["sessionId"];
  req.Method = "session/prompt";
  req.Params = Json{{"sessionId", id}, {"prompt", Json::parse(R"([{"type":"text","text":"q"}])")}};
  EXPECT_EQ(Json::parse(encodeResponse(*agent.handleRequest(req)))["result"]["stopReason"],
            "end_turn");
  EXPECT_EQ(sink.lines.size(), 12u);  // eleven updates of the events, then the session's info
}

// A model picker and a boolean switch, as an operator declares them.
std::vector<ConfigOption> modelAndCitations() {
  Expected<std::vector<ConfigOption>> options = parseConfigOptions(
      R"([{"id":"model","name":"Model","category":"model","input":"model",
           "values":[{"value":"fast","name":"Fast"},{"value":"deep","name":"Deep"}]},
          {"id":"cite","name":"Cite","type":"boolean","input":"cite"}])",
      "user_input");
  EXPECT_TRUE(options.ok());
  return options.ok() ? options.value() : std::vector<ConfigOption>{};
}

// The value of option id in a configOptions list.
Json currentValue(const Json& result, const std::string& id) {
  const Json* list = member(result, "configOptions");
  if (list == nullptr || !list->is_array()) return nullptr;
  for (const Json& option : *list) {
    if (textOf(option, "id") == id) return option.value("currentValue", Json());
  }
  return nullptr;
}

TEST(BridgeTest, SessionsCarryTheirConfigValuesIntoEveryRun) {
  BridgeRig rig(false, Json{{"model", "extra"}, {"user_input", "extra"}, {"t", 1}},
                modelAndCitations());
  // Booleans only for a client that says it shows them.
  Json booleans{
      {"clientCapabilities", {{"session", {{"configOptions", {{"boolean", Json::object()}}}}}}}};
  rig.call("initialize", booleans);
  Json created = rig.call("session/new", {{"cwd", "/w"}})["result"];
  std::string id = created["sessionId"];
  EXPECT_EQ(created["configOptions"].size(), 2u);
  EXPECT_EQ(currentValue(created, "model"), "fast");
  EXPECT_EQ(currentValue(created, "cite"), false);

  Json set = rig.call("session/set_config_option",
                      {{"sessionId", id}, {"configId", "model"}, {"value", "deep"}});
  EXPECT_EQ(currentValue(set["result"], "model"), "deep") << set.dump();
  set = rig.call("session/set_config_option",
                 {{"sessionId", id}, {"configId", "cite"}, {"type", "boolean"}, {"value", true}});
  EXPECT_EQ(currentValue(set["result"], "cite"), true) << set.dump();
  // Each session has its own values: a loaded or resumed one starts at the defaults.
  for (const char* method : {"session/load", "session/resume"}) {
    SCOPED_TRACE(method);
    Json opened = rig.call(method, {{"sessionId", std::string("t-") + method}, {"cwd", "/w"}});
    EXPECT_EQ(currentValue(opened["result"], "model"), "fast") << opened.dump();
  }

  // The run gets the session's values over the extra inputs; the user's text wins over both.
  rig.http.requests.clear();
  rig.http.answers = {answer(200, ""), answer(200, R"({"result":{"content":"ok"}})")};
  rig.call("session/prompt", {{"sessionId", id}, {"prompt", {{{"type", "text"}, {"text", "hi"}}}}});
  ASSERT_EQ(rig.http.requests.size(), 2u);  // the thread's probe, the run
  EXPECT_EQ(Json::parse(rig.http.requests[1].Body)["inputs"],
            Json({{"model", "deep"}, {"cite", true}, {"user_input", "hi"}, {"t", 1}}));

  // A client without boolean support sees only the picker, and cannot set the switch.
  rig.call("initialize", Json::object());
  EXPECT_EQ(rig.call("session/load", {{"sessionId", id}})["result"]["configOptions"].size(), 1u);
  struct Case {
    Json params;
    std::string message;
  };
  const Case refused[] = {
      {{{"sessionId", id}, {"configId", "cite"}, {"value", false}}, "Unknown config option: cite"},
      {{{"sessionId", id}, {"configId", "size"}, {"value", "x"}}, "Unknown config option: size"},
      {{{"sessionId", id}, {"configId", "model"}, {"value", "huge"}},
       R"(Invalid config value: "huge" is not a value of "model" (fast, deep))"},
      {{{"sessionId", id}, {"configId", "model"}},
       "Invalid params: sessionId, configId and value are required"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(rig.call("session/set_config_option", c.params)["error"],
              Json({{"code", -32602}, {"message", c.message}}));
  }
  // A session the bridge does not hold is missing, not a wrong parameter.
  EXPECT_EQ(rig.call("session/set_config_option",
                     {{"sessionId", "nope"}, {"configId", "model"}, {"value", "fast"}})["error"],
            Json({{"code", -32002},
                  {"message", "Unknown session: nope"},
                  {"data", {{"sessionId", "nope"}}}}));
  EXPECT_EQ(currentValue(rig.call("session/load", {{"sessionId", id}})["result"], "model"), "deep");
}

TEST(BridgeTest, WithoutConfigOptionsAnswersStayAsTheyWere) {
  BridgeRig rig;
  EXPECT_EQ(rig.call("session/new", {{"cwd", "/w"}})["result"], Json({{"sessionId", "id-1"}}));
  EXPECT_EQ(rig.call("session/resume", {{"sessionId", "t"}})["result"], Json::object());
}

TEST(BridgeTest, PromptOnUnknownSessionIsInvalidParams) {
  BridgeRig rig;
  jsonrpcRequest req;
  req.ID = Json(1);
  req.Method = "session/prompt";
  Json response = Json::parse(encodeResponse(*rig.agent->handleRequest(req)));
  EXPECT_EQ(response["error"], Json({{"code", -32602}, {"message", "Unknown session: "}}));
  response = rig.call("session/prompt", {{"sessionId", "nope"}, {"prompt", Json::array()}});
  EXPECT_EQ(response["error"]["message"], "Unknown session: nope");
  EXPECT_TRUE(rig.http.requests.empty());
}

TEST(BridgeTest, PromptTextJoinsTextBlocksAndTrimsTheEnds) {
  struct Case {
    const char* name;
    Json prompt;
    std::string want;
  };
  const Case cases[] = {
      {"two blocks",
       Json::parse(R"([{"type":"text","text":" hello "},{"type":"text","text":"world "}])"),
       "hello \nworld"},
      {"empty text block keeps its line",
       Json::parse(
           R"([{"type":"text","text":"a"},{"type":"text","text":""},{"type":"text","text":"b"}])"),
       "a\n\nb"},
      {"other types with top-level text count",
       Json::parse(
           R"([{"type":"resource_link","text":"x"},{"type":"text"},{"type":"image","data":"..."},5])"),
       "x"},
      {"only an image", Json::parse(R"([{"type":"image","data":"..."}])"), ""},
      {"mention with embedded context", Json::parse(R"([{"type":"text","text":"Fix"},
                       {"type":"resource","resource":{"uri":"file:///m.c","text":"x"}}])"),
       "Fix\n[@m.c](file:///m.c)\n\n<context ref=\"file:///m.c\">\nx\n</context>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeRig rig(/*stream=*/false, Json{{"user_input", "configured"}, {"lang", "en"}});
    std::string id = rig.newSession();
    rig.http.answers.push_back(answer(200, ""));  // thread probe
    rig.http.answers.push_back(answer(200, R"({"result":{"content":"ok"}})"));
    Json response = rig.call("session/prompt", {{"sessionId", id}, {"prompt", c.prompt}});
    EXPECT_EQ(response["result"], Json({{"stopReason", "end_turn"}}));
    ASSERT_EQ(rig.http.requests.size(), 2u);
    EXPECT_EQ(Json::parse(rig.http.requests[1].Body),
              Json({{"inputs", {{"lang", "en"}, {"user_input", c.want}}}}));
  }
}

TEST(BridgeTest, TitlesComeFromTheFirstWordsOfANewThreadOnly) {
  BridgeRig rig(/*stream=*/false);
  auto turn = [&](const std::string& sessionID, const std::string& text) {
    rig.http.answers.push_back(answer(200, ""));
    rig.http.answers.push_back(answer(200, R"({"result":{"content":"ok"}})"));
    rig.call("session/prompt", {{"sessionId", sessionID},
                                {"prompt", Json::array({{{"type", "text"}, {"text", text}}})}});
    std::vector<Json> updates = rig.updates();
    return updates.empty() ? Json() : updates.back()["params"]["update"];
  };
  const Json stampOnly{{"sessionUpdate", "session_info_update"},
                       {"updatedAt", "2025-03-14T09:26:53+01:00"}};

  std::string id = rig.newSession();
  EXPECT_EQ(turn(id, " \n\t\n"), stampOnly);  // no words, no title yet
  EXPECT_EQ(turn(id, "\n  Fix the parser  \nin src/"),
            Json({{"sessionUpdate", "session_info_update"},
                  {"title", "Fix the parser"},
                  {"updatedAt", "2025-03-14T09:26:53+01:00"}}));
  EXPECT_EQ(rig.agent->session(id)->Title, "Fix the parser");
  EXPECT_EQ(turn(id, "something else"), stampOnly);
  EXPECT_EQ(rig.agent->session(id)->Title, "Fix the parser");

  // A thread from the service keeps its title.
  rig.call("session/resume", {{"sessionId", "0123456789abcdef"}, {"cwd", "/w"}});
  EXPECT_EQ(turn("0123456789abcdef", "hello"), stampOnly);
  EXPECT_EQ(rig.agent->session("0123456789abcdef")->Title, "my_agent - 01234567");
}

}  // namespace
}  // namespace corvane
