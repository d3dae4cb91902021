#include "commands.h"

namespace corvane {
int cmdListSessions(const std::string&, const std::string&, bool, HttpTransport&, std::ostream&,
                    std::ostream&) {
  return 1;
}
int cmdLoadSession(const std::string&, const std::string&, const std::string&, long long, bool,
                   HttpTransport&, std::ostream&, std::ostream&) {
  return 1;
}
}  // namespace corvane
