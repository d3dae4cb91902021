// agent.h: what the server loop (server.h) asks of the agent it serves. The loop owns the order
// of the input: it numbers the lines, answers what needs no waiting at once, and queues the rest
// in the line of their session; the agent owns what a request means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "acp/jsonrpc.h"
#include "base/gojson.h"

namespace corvane {

class Agent {
 public:
  virtual ~Agent() = default;

  // Dispatch by method; nullopt when nothing is to be written. inputLine is the number of the
  // input line that carried req, which orders it against cancels and closes. Called from several
  // threads at once, for different sessions or none; the requests of one session come one after
  // another.
  virtual std::optional<jsonrpcResponse> handleRequest(const jsonrpcRequest& req,
                                                       uint64_t inputLine) = 0;
  // The part of session/close that cannot wait for the session's earlier work, called from the
  // reading thread as soon as the close is read; the close itself then waits its turn.
  virtual void stopForClose(const std::string& sessionID, uint64_t inputLine) = 0;
  // The requests waiting in a line: the loop registers each one (its id, its input line, the
  // session whose line it joins, if any) before queueing it, asks startRequest when its turn
  // comes, and ends it once answered. startRequest is false for a request that was answered
  // while it waited (cancelled): it must not run.
  virtual void beginRequest(const std::optional<Json>& id, uint64_t inputLine,
                            const std::optional<std::string>& session) = 0;
  virtual bool startRequest(uint64_t inputLine) = 0;
  virtual void endRequest(uint64_t inputLine) = 0;
  // From any thread, once nothing written can reach the client: the work under way stops, and
  // work that begins from now on begins stopped, so that every request already read ends soon.
  virtual void stopAllWork() = 0;
};

}  // namespace corvane
