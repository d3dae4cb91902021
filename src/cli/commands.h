// commands.h: list-sessions and load-session, the terminal commands. Each makes one request
// with the transport it is given (a client of its own with a 30-second limit) and writes its
// output to out and its one error line to err.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "service/http_transport.h"

namespace corvane {

constexpr std::chrono::seconds kCommandTimeout{30};

// Returns the exit status: 0 when the listing was printed, 1 after an "Error: ..." line.
int cmdListSessions(const std::string& serviceURL, const std::string& agentName, bool jsonOutput,
                    HttpTransport& http, std::ostream& out, std::ostream& err);

// Returns the exit status: 0 when the history was printed, 1 after an "Error: ..." line.
// limit > 0 shows only the last limit messages in text mode; 0 or less shows all.
int cmdLoadSession(const std::string& serviceURL, const std::string& agentName,
                   const std::string& sessionID, long long limit, bool jsonOutput,
                   HttpTransport& http, std::ostream& out, std::ostream& err);

}  // namespace corvane
