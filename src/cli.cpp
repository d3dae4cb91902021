#include "cli.h"

#include <cstdlib>

namespace corvane {
const char* const kDefaultServiceURL = "http://127.0.0.1:8080";
EnvLookup systemEnv() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}
std::string usageText() { return ""; }
Invocation parseInvocation(const std::string&, const std::vector<std::string>& args,
                           const EnvLookup&, std::ostream&, std::ostream&) {
  Invocation inv;
  inv.serviceURL = kDefaultServiceURL;
  for (size_t i = 0; i + 1 < args.size(); i++)
    if (args[i] == "-agent-name") inv.agentName = args[i + 1];
  inv.agentVersion = "0.1.0";
  inv.userInputField = "user_input";
  return inv;
}
}  // namespace corvane
