// net_fixtures.h: real network parts for end-to-end tests, each on 127.0.0.1 and gone with its
// object: a throwaway certificate authority made with the openssl command, an HTTP/2 TLS
// front-end (nghttpx), an HTTP proxy (tinyproxy) and a bare keep-alive HTTP server.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace corvane {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return dir; }  // "" when it could not be made
  std::string file(const std::string& name) const { return dir + "/" + name; }

 private:
  std::string dir;
};

// The full path of program in PATH, /usr/sbin or /sbin (Debian puts daemons there); "" when
// none. A test that needs a missing one fails with a pointer to tools/setup.sh.
std::string findProgram(const std::string& name);
std::string missingProgram(const std::string& name);

// A TCP port of 127.0.0.1 that was free a moment ago.
int freePort();
// True once something accepts connections on 127.0.0.1:port, false after timeout.
bool waitForPort(int port, std::chrono::milliseconds timeout = 10s);

// A certificate authority and a server certificate it signed, for 127.0.0.1 and localhost, made
// at run time with the openssl command.
class TestCA {
 public:
  explicit TestCA(const std::string& name = "corvane test CA");
  bool ok() const { return failure.empty(); }
  const std::string& error() const { return failure; }

  std::string caFile() const { return dir.file("ca.pem"); }
  // A directory holding the CA certificate under its hash name (OpenSSL's c_rehash layout).
  std::string caDir() const { return dir.file("hashed"); }
  std::string certFile() const { return dir.file("server.pem"); }
  std::string keyFile() const { return dir.file("server.key"); }

 private:
  TempDir dir;
  std::string failure;
};

// The test CA in the certificate store of the system that the bridge runs on, for as long as
// the object lives, for a bridge that trusts that store and reads no variable (the Windows
// build). The command in CORVANE_TRUST_COMMAND (words split at spaces; trust-ca.exe under Wine
// in tests/windows/run.sh) puts the certificate on its standard input into the store when told
// "add" and takes it out when told "remove".
class SystemTrust {
 public:
  static bool available();  // the variable names a command
  explicit SystemTrust(const TestCA& ca);
  ~SystemTrust();
  SystemTrust(const SystemTrust&) = delete;
  SystemTrust& operator=(const SystemTrust&) = delete;
  bool ok() const { return failure.empty(); }
  const std::string& error() const { return failure; }

 private:
  std::string caFile, failure;
};

// url with its host 127.0.0.1 named localhost instead. Wine's WinHTTP matches a certificate to
// host names only, not to IP addresses, and takes a proxy with the same host name as the server
// for the server itself (it then sends the server's requests to the proxy as if it were the
// server), so there the two must go by different names.
std::string byName(const std::string& url);

// Runs program with args to its end; its standard error when it fails, else "".
std::string runTool(const std::string& program, const std::vector<std::string>& args);

// nghttpx terminating TLS with ca's server certificate and offering HTTP/2 (and HTTP/1.1), in
// front of a plain HTTP/1.1 backend on 127.0.0.1:backendPort.
class Nghttpx {
 public:
  Nghttpx(int backendPort, const TestCA& ca);
  bool started() const { return !baseURL.empty(); }
  std::string startError() const;
  const std::string& url() const { return baseURL; }  // "https://127.0.0.1:PORT"

 private:
  TempDir dir;
  std::unique_ptr<ChildProcess> proc;
  std::string baseURL, failure;
};

// tinyproxy in the foreground, open to 127.0.0.1 only, tunnelling CONNECT to any port.
class Tinyproxy {
 public:
  Tinyproxy();
  ~Tinyproxy();
  bool started() const { return !baseURL.empty(); }
  std::string startError() const;
  const std::string& url() const { return baseURL; }  // "http://127.0.0.1:PORT"
  // The proxy's log so far: one line per connection it served, among others.
  std::string log() const;

 private:
  TempDir dir;
  std::unique_ptr<ChildProcess> proc;
  std::string baseURL, failure;
};

// A bare HTTP/1.1 server that keeps connections alive and records on which connection each
// request came. A request that matches a hang-up rule is read whole, then its connection is
// closed without an answer: a service that drops a kept-alive connection just after reading
// a request. Any other request gets the answer of the first matching path suffix, or 200 "{}".
class KeepAliveServer {
 public:
  struct Seen {
    std::string Method, Path;  // the path without its query
    int Connection = 0;        // 1 for the first connection accepted, and so on
  };

  KeepAliveServer();
  ~KeepAliveServer();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  // announced: a Content-Length larger than body, which is then all that is sent before the
  // connection closes; 0 for the body's own length.
  void answer(const std::string& pathSuffix, int status, const std::string& body,
              size_t announced = 0);
  // times: how many matching requests get this treatment; -1 for all.
  void hangUpOn(const std::string& method, const std::string& pathSuffix, int times = -1);
  std::vector<Seen> requests() const;

 private:
  struct Answer {
    std::string Suffix;
    int Status;
    std::string Body;
    size_t Announced;
  };
  void serve();
  void handle(int fd, int connection);

  int listenFD = -1, port = 0;
  std::atomic<bool> stopping{false};
  std::thread loop;
  mutable std::mutex mu;  // guards what follows
  std::vector<std::thread> workers;
  std::vector<Answer> answers;
  struct HangUp {
    std::string Method, Suffix;
    int Times;
  };
  std::vector<HangUp> hangUps;
  std::vector<Seen> seen;
};

// The Via header of every request the service saw ("" when it had none), the name in any letter
// case: a proxy or front-end that forwards a request adds one.
std::vector<std::string> viaHeaders(DemoService& service);

}  // namespace corvane
