// main.cpp: picks the mode, builds the real objects and returns the exit status.
#include <iostream>

#include "acp/server.h"
#include "base/version.h"
#include "bridge/bridge.h"
#include "cli/cli.h"
#include "cli/commands.h"
#include "platform/log.h"
#include "platform/system.h"
#include "service/http_transport.h"

namespace {

int run(int argc, char** argv) {
  using namespace corvane;
  prepareStandardStreams();
  std::ios::sync_with_stdio(false);
  Invocation inv = parseInvocation(argv[0] ? argv[0] : "corvane-acp", {argv + 1, argv + argc},
                                   systemEnv(), std::cout, std::cerr);
  if (inv.Done) return inv.ExitStatus;
  configureLogging(inv.logLevel, std::cerr);
  switch (inv.RunMode) {
    case Mode::Version:
      std::cout << "corvane-acp " << kVersion << " " << kPlatform
                << "; HTTP: " << describeHttpLibrary() << "\n";
      return 0;
    case Mode::ListSessions: {
      std::unique_ptr<HttpTransport> http = newHttpTransport(kCommandTimeout);
      return cmdListSessions(inv.serviceURL, inv.agentName, inv.jsonOutput, *http, std::cout,
                             std::cerr);
    }
    case Mode::LoadSession: {
      std::unique_ptr<HttpTransport> http = newHttpTransport(kCommandTimeout);
      return cmdLoadSession(inv.serviceURL, inv.agentName, inv.sessionID, inv.limit, inv.jsonOutput,
                            *http, std::cout, std::cerr);
    }
    case Mode::Serve:
      break;
  }
  // An editor starts the bridge well before its first prompt: the HTTP library loads meanwhile,
  // from the answer to initialize on, rather than in the first turn. The terminal commands and
  // -version send their request at once and gain nothing from it. Made first, so that it goes
  // last, once every turn has ended.
  HttpLibraryPreload preload;
  BridgeConfig config;
  config.serviceURL = inv.serviceURL;
  config.agentName = inv.agentName;
  config.tsTenant = inv.tsTenant;
  config.eiToken = inv.eiToken;
  config.agentVersion = inv.agentVersion;
  config.userInputField = inv.userInputField;
  config.extraInputs = inv.extraInputs;
  config.streamMode = inv.streamMode;
  config.configOptions = inv.configOptions;
  if (inv.streamSilence) config.streamSilence = *inv.streamSilence;
  StdoutSink out;
  std::unique_ptr<HttpTransport> http = newHttpTransport(kServiceTimeout);
  CorvaneACPAgent agent(std::move(config), *http, out);
  agent.whenInitialized = [&preload] { preload.start(); };
  StandardInputBuffer inputBuffer;
  std::istream input(&inputBuffer);
  Status served = runStdioServer(input, agent, out, stopReadingStandardInput);
  if (!served.ok()) {
    LOG("Server error: " + served.error().Text);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // On a thread of the program's own, whose stack takes the deepest input (see system.h).
  return corvane::runProgram([&] { return run(argc, argv); });
}
