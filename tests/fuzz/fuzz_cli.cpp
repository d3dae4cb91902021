// The flag parser on arbitrary argument vectors (words split at NUL bytes).
#include <sstream>

#include "cli/cli.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string word;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0) {
      args.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(word);
  EnvLookup env = [](const char* name) -> const char* {
    return std::string(name) == "AGENT_NAME" ? "fuzz" : nullptr;
  };
  std::ostringstream out, err;
  Invocation inv = parseInvocation("corvane-acp", args, env, out, err);
  if (inv.Done && inv.ExitStatus != 0 && inv.ExitStatus != 1 && inv.ExitStatus != 2) abort();
  return 0;
}
