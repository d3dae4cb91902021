// server.h: the ACP server loop on standard input and output.
#pragma once

#include <istream>

#include "bridge.h"
#include "expected.h"
#include "line_sink.h"

namespace corvane {

constexpr size_t kServerInitialLineBytes = 256 * 1024;
constexpr size_t kServerMaxLineBytes = 10 * 1024 * 1024;  // a line with its newline must fit

// Serves ACP with agent until in ends: each line is decoded and handled in order, its response
// written to out after every notification it caused. Input is read by a thread of its own so
// that session/cancel reaches a running turn at once. Returns no error at the end of input, and
// the reader's error when reading fails or a line is too long (after the lines before it were
// served).
Status runStdioServer(std::istream& in, CorvaneACPAgent& agent, LineSink& out);

}  // namespace corvane
