// server.h: the ACP server loop on standard input and output.
#pragma once

#include <functional>
#include <istream>

#include "acp/agent.h"
#include "acp/line_sink.h"
#include "base/expected.h"

namespace corvane {

constexpr size_t kServerInitialLineBytes = 256 * 1024;
constexpr size_t kServerMaxLineBytes = 10 * 1024 * 1024;  // a line with its newline must fit

// Serves ACP with agent until in ends. Lines are read and decoded in order on the calling
// thread; requests that need no service are answered at once, the others run on a Scheduler
// (see scheduler.h for the threading model), one after another per session. Each response is
// written after every notification its request caused. At the end of input, or when reading
// fails or a line is too long, every request already read is still answered; then it returns no
// error at the end of input and the reader's error otherwise.
//
// When out reports its output gone (the client closed it), nothing can be answered any more:
// the loop logs why and stops as at the end of input, with the work under way stopped and work
// not yet begun dropped, and returns no error. A read of in that waits meanwhile must then end:
// interruptInput, when given, is called once, from the writing thread, to end it.
Status runStdioServer(std::istream& in, Agent& agent, LineSink& out,
                      const std::function<void()>& interruptInput = nullptr);

}  // namespace corvane
