// corvane-demo-service: a small in-memory Corvane agent service, for trying the bridge by hand
// and for its end-to-end tests.
//
//   build/corvane-demo-service                 # listens on http://127.0.0.1:8080
//   build/corvane-acp                          # in another terminal: the bridge's default URL
//
// Ask the agent "what is 6*7" or "what time is it" for a tool call; "plan", "review",
// "search", "supervisor", "interrupt" and "fail" in a prompt add the other kinds of event.
// With --tls-cert and --tls-key it speaks HTTPS instead, for trying the bridge over TLS.
// Tests start it with --port 0 --delay-ms 0 --quiet, read the "listening on" line, and play
// faults through POST /_demo/rules (see fault_rules.h) or a --scenario file of the same rules.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_service.h"

namespace {

using namespace corvane;
using namespace corvane::demo;

struct Flag {
  const char* Name;
  const char* Value;  // nullptr for a switch
  const char* Help;
};

const Flag kFlags[] = {
    {"port", "N", "port on 127.0.0.1 to listen on; 0 picks a free one (default 8080)"},
    {"delay-ms", "N", "pause between streamed events in milliseconds (default 40)"},
    {"scenario", "FILE", "fault rules to start with: a JSON array, as POST /_demo/rules takes"},
    {"user-input-field", "NAME", "input key that holds the user's text (default user_input)"},
    {"fixed-clock", "TEXT", "what the clock tool answers, in place of the current time"},
    {"calls-without-ids", nullptr, "store tool calls in the history without their ids"},
    {"tls-cert", "FILE", "serve HTTPS with this PEM certificate (chain); needs --tls-key"},
    {"tls-key", "FILE", "the PEM private key of --tls-cert"},
    {"quiet", nullptr, "log no requests"},
    {"help", nullptr, "print this text"},
};

void printUsage(std::FILE* to) {
  std::fprintf(to, "Usage: corvane-demo-service [flags]\n\nFlags:\n");
  for (const Flag& f : kFlags) {
    std::string left = std::string("--") + f.Name + (f.Value ? std::string(" ") + f.Value : "");
    std::fprintf(to, "  %-24s %s\n", left.c_str(), f.Help);
  }
}

struct Settings {
  int Port = 8080;
  bool Quiet = false;
  std::string Scenario;
  std::string TLSCert, TLSKey;
  ServiceOptions Service;
};

bool parseInt(const std::string& text, int min, int max, int& into) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < min || v > max) return false;
  into = static_cast<int>(v);
  return true;
}

// Returns the exit status when the program is to end at once (help, a bad flag), else -1.
int parseFlags(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    size_t dashes = arg.find_first_not_of('-');
    if (dashes == 0 || dashes > 2 || dashes == std::string::npos) {
      std::fprintf(stderr, "unexpected argument %s\n", arg.c_str());
      printUsage(stderr);
      return 2;
    }
    std::string name = arg.substr(dashes), value;
    bool inlineValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1), name.resize(eq), inlineValue = true;
    }
    const Flag* flag = nullptr;
    for (const Flag& f : kFlags)
      if (name == f.Name) flag = &f;
    if (flag == nullptr) {
      std::fprintf(stderr, "unknown flag --%s\n", name.c_str());
      printUsage(stderr);
      return 2;
    }
    if (flag->Value != nullptr && !inlineValue) {
      if (i + 1 == argc) {
        std::fprintf(stderr, "flag --%s needs a value\n", name.c_str());
        return 2;
      }
      value = argv[++i];
    }
    bool ok = true;
    if (name == "help") {
      printUsage(stdout);
      return 0;
    } else if (name == "port") {
      ok = parseInt(value, 0, 65535, s.Port);
    } else if (name == "delay-ms") {
      ok = parseInt(value, 0, 60000, s.Service.DelayMs);
    } else if (name == "scenario") {
      s.Scenario = value;
    } else if (name == "user-input-field") {
      s.Service.UserInputField = value;
    } else if (name == "fixed-clock") {
      s.Service.Agent.FixedClock = value;
    } else if (name == "calls-without-ids") {
      s.Service.StoreCallIDs = false;
    } else if (name == "tls-cert") {
      s.TLSCert = value;
    } else if (name == "tls-key") {
      s.TLSKey = value;
    } else if (name == "quiet") {
      s.Quiet = true;
    }
    if (!ok) {
      std::fprintf(stderr, "invalid value %s for --%s\n", value.c_str(), name.c_str());
      return 2;
    }
  }
  if (s.TLSCert.empty() != s.TLSKey.empty()) {
    std::fprintf(stderr, "--tls-cert and --tls-key go together\n");
    return 2;
  }
  return -1;
}

Expected<std::vector<Rule>> readScenario(const std::string& path) {
  if (path.empty()) return std::vector<Rule>{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read scenario " + path);
  std::ostringstream text;
  text << in.rdbuf();
  Expected<std::vector<Rule>> rules = parseRules(text.str());
  if (!rules.ok()) return wrap(rules.error(), "scenario " + path);
  return rules;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (int status = parseFlags(argc, argv, settings); status >= 0) return status;
  Expected<std::vector<Rule>> rules = readScenario(settings.Scenario);
  if (!rules.ok()) {
    std::fprintf(stderr, "%s\n", rules.error().Text.c_str());
    return 2;
  }

  // Signals are taken by one thread with sigwait, so they are blocked before any other thread
  // starts; a client that hangs up mid-write must not kill the service.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Service service(settings.Service, std::move(rules.value()));
  const bool tls = !settings.TLSCert.empty();
  std::unique_ptr<httplib::Server> served;
  if (tls) {
    auto secure =
        std::make_unique<httplib::SSLServer>(settings.TLSCert.c_str(), settings.TLSKey.c_str());
    if (!secure->is_valid()) {
      std::fprintf(stderr, "cannot use the certificate %s with the key %s\n",
                   settings.TLSCert.c_str(), settings.TLSKey.c_str());
      return 1;
    }
    served = std::move(secure);
  } else {
    served = std::make_unique<httplib::Server>();
  }
  httplib::Server& server = *served;
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  server.set_tcp_nodelay(true);  // small writes leave at once: a drip is a drip
  server.set_keep_alive_timeout(2);
  // A client may keep one connection for a whole conversation; the tests count on that.
  server.set_keep_alive_max_count(1000);
  server.set_write_timeout(60);
  service.attach(server);
  if (!settings.Quiet) {
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::fprintf(stderr, "%s %s -> %d\n", req.method.c_str(), req.target.c_str(), res.status);
    });
  }

  int port = settings.Port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", settings.Port);
    return 1;
  }
  std::printf("listening on %s://127.0.0.1:%d\n", tls ? "https" : "http", port);
  std::fflush(stdout);

  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    service.beginStop();
    server.stop();
  });
  bool listened = server.listen_after_bind();
  if (!listened) kill(getpid(), SIGTERM);  // lets the stopper thread end
  stopper.join();
  return listened ? 0 : 1;
}
