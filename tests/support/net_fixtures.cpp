/*
 * Builds real network helpers for end-to-end tests: temporary directories, program lookup, port
 * probing, a throwaway CA made by running openssl, a system trust-store hook, nghttpx and
 * tinyproxy child processes, and a raw-socket keep-alive server. The child-process fixtures share
 * one pattern: find the program, take a free port, start it, then poll the port until it accepts,
 * retrying on a fresh port up to five times. Errors are kept as text in failure and not thrown.
 * KeepAliveServer runs an accept loop on one thread and one worker thread per connection, all
 * sharing answers, hang-up rules and the request log under mu.
 */
#include "support/net_fixtures.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace corvane {

TempDir::TempDir() {
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp fills in the trailing XXXXXX in place,
  // and on failure dir stays "".
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/corvane-test-XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) dir = pattern;
}

TempDir::~TempDir() {
  if (dir.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  // The sbin directories are appended after PATH, so PATH wins; an unset PATH leaves just them,
  // and the empty entries that "::" produces are skipped.
  std::stringstream dirs(std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin");
  for (std::string d; std::getline(dirs, d, ':');) {
    if (d.empty()) continue;
    std::string candidate = d + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string missingProgram(const std::string& name) {
  return name + " is not installed; tools/setup.sh installs what the tests need";
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // Binding to port 0 lets the kernel choose, and getsockname reads back its choice. The socket is
  // closed at once, so another process may take the port first, which the retry loops below allow
  // for. A failed bind returns 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool waitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each try opens a fresh socket, and tries are 20 ms apart, so a 10 s timeout allows up to about
  // 500 tries.
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

namespace {

// Runs the trust command with what ("add" or "remove") and the CA file on its standard input.
std::string runTrustCommand(const std::string& what, const std::string& caFile) {
  // words.front() below needs at least one word; both callers check available() first.
  std::vector<std::string> words = commandWords("CORVANE_TRUST_COMMAND");
  std::ifstream in(caFile, std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (pem.empty()) return "cannot read " + caFile;
  std::vector<std::string> args(words.begin() + 1, words.end());
  args.push_back(what);
  ChildProcess p(words.front(), args);
  if (!p.started()) return p.startError();
  p.write(pem);
  p.closeStdin();
  p.readToEnd(30s);
  int status = p.wait(30s);
  // "" means success; any other text becomes the constructor's failure, or on removal a test
  // failure.
  return status == 0 ? ""
                     : "trust command " + what + " exited with " + std::to_string(status) + ": " +
                           p.stderrText();
}

}  // namespace

bool SystemTrust::available() {
  return !commandWords("CORVANE_TRUST_COMMAND").empty();
}

SystemTrust::SystemTrust(const TestCA& ca) : caFile(ca.caFile()) {
  // With the variable unset the store is left alone and ok() is false.
  failure = available() ? runTrustCommand("add", caFile) : "CORVANE_TRUST_COMMAND is not set";
}

SystemTrust::~SystemTrust() {
  // A failed removal is reported through ADD_FAILURE because a destructor cannot return it;
  // removal is tried even if adding failed.
  if (!available()) return;
  std::string left = runTrustCommand("remove", caFile);
  if (!left.empty()) ADD_FAILURE() << left;
}

std::string byName(const std::string& url) {
  std::string named = url;
  if (size_t at = named.find("://127.0.0.1"); at != std::string::npos) {
    named.replace(at + 3, 9, "localhost");
  }
  return named;
}

std::string runTool(const std::string& program, const std::vector<std::string>& args) {
  ChildProcess p(program, args);
  if (!p.started()) return p.startError();
  p.closeStdin();
  p.readToEnd(30s);
  int status = p.wait(30s);
  if (status == 0) return "";
  std::string command = program;
  for (const std::string& a : args) command += " " + a;
  // The message names the whole command line, as in "/usr/bin/openssl rehash /tmp/x exited with 1:
  // ...".
  return command + " exited with " + std::to_string(status) + ": " + p.stderrText();
}

namespace {

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TestCA::TestCA(const std::string& name) {
  std::string openssl = findProgram("openssl");
  if (openssl.empty()) {
    failure = missingProgram("openssl");
    return;
  }
  if (dir.path().empty()) {
    failure = "cannot make a temporary directory";
    return;
  }
  // P-256 keys: made in a moment, unlike RSA ones.
  const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                           "-nodes"};
  // The shared key options are spliced in after "req -x509" just below.
  std::vector<std::string> caArgs = {"req",   "-x509",       "-days",   "2",
                                     "-subj", "/CN=" + name, "-keyout", dir.file("ca.key"),
                                     "-out",  caFile()};
  caArgs.insert(caArgs.begin() + 2, newKey.begin(), newKey.end());
  std::vector<std::string> csrArgs = {"req",     "-subj", "/CN=127.0.0.1",       "-keyout",
                                      keyFile(), "-out",  dir.file("server.csr")};
  // Without -x509 this step makes the server's key and a signing request, with the key options
  // placed right after "req".
  csrArgs.insert(csrArgs.begin() + 1, newKey.begin(), newKey.end());
  if (!writeFile(dir.file("server.ext"),
                 "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                 "basicConstraints=CA:FALSE\n"
                 "extendedKeyUsage=serverAuth\n")) {
    failure = "cannot write " + dir.file("server.ext");
    return;
  }
  std::error_code made;
  // An error here is left in made and then overwritten by copy_file below, so a missing directory
  // surfaces as the copy's failure.
  std::filesystem::create_directory(caDir(), made);
  // Order matters: the CA must exist before the server request is signed with it, and the request
  // must exist before it is signed.
  const std::vector<std::vector<std::string>> steps = {
      caArgs,
      csrArgs,
      {"x509", "-req", "-in", dir.file("server.csr"), "-CA", caFile(), "-CAkey", dir.file("ca.key"),
       "-CAcreateserial", "-days", "2", "-extfile", dir.file("server.ext"), "-out", certFile()},
  };
  for (const auto& step : steps) {
    failure = runTool(openssl, step);
    if (!failure.empty()) return;
  }
  std::filesystem::copy_file(caFile(), caDir() + "/ca.pem", made);
  if (made) {
    failure = "cannot copy the CA certificate: " + made.message();
    return;
  }
  // rehash adds the hash-named entry for the CA in caDir(); its result, "" on success, is the
  // final failure.
  failure = runTool(openssl, {"rehash", caDir()});
}

Nghttpx::Nghttpx(int backendPort, const TestCA& ca) {
  std::string program = findProgram("nghttpx");
  if (program.empty()) {
    failure = missingProgram("nghttpx (Debian package nghttp2-proxy)");
    return;
  }
  // A port taken by someone else in the meantime makes nghttpx exit; then another is tried.
  // nghttpx keeps idle backend connections for 2 s by default, exactly as long as the demo
  // service keeps them open: a request sent on one just as the service closes it comes back as a
  // 502. A front-end must give up its idle connections before the server behind it does.
  for (int attempt = 0; attempt < 5 && baseURL.empty(); ++attempt) {
    // Each attempt takes a new port; the loop ends once baseURL is set or after five tries,
    // keeping the last failure text.
    int port = freePort();
    // The last two arguments are the private key and the certificate that nghttpx serves TLS with.
    proc = std::make_unique<ChildProcess>(
        program,
        std::vector<std::string>{
            "--conf=/dev/null", "--single-process", "--workers=1", "--no-ocsp", "--log-level=WARN",
            "--errorlog-file=/dev/stderr", "--backend-keep-alive-timeout=1s",
            "--frontend=127.0.0.1," + std::to_string(port),
            "--backend=127.0.0.1," + std::to_string(backendPort) + ";;proto=http/1.1", ca.keyFile(),
            ca.certFile()});
    if (!proc->started()) {
      failure = proc->startError();
      return;
    }
    if (waitForPort(port, 10s)) {
      baseURL = "https://127.0.0.1:" + std::to_string(port);
    } else {
      failure = "nghttpx did not listen: " + proc->stderrText();
      // The process that did not listen is dropped before the next try, and started() looks only
      // at baseURL.
      proc.reset();
    }
  }
}

std::string Nghttpx::startError() const {
  return failure;
}

Tinyproxy::Tinyproxy() {
  std::string program = findProgram("tinyproxy");
  if (program.empty()) {
    failure = missingProgram("tinyproxy");
    return;
  }
  for (int attempt = 0; attempt < 5 && baseURL.empty(); ++attempt) {
    int port = freePort();
    // No ConnectPort line: CONNECT may reach any port, the test services' included.
    std::string config = "Port " + std::to_string(port) +
                         "\n"
                         "Listen 127.0.0.1\n"
                         "Allow 127.0.0.1\n"
                         "Timeout 60\n"
                         "MaxClients 20\n"
                         "LogLevel Info\n"
                         "LogFile \"" +
                         dir.file("tinyproxy.log") + "\"\n";
    // The configuration is rewritten on every try because it holds the port.
    if (!writeFile(dir.file("tinyproxy.conf"), config)) {
      failure = "cannot write the tinyproxy configuration";
      return;
    }
    // -d keeps tinyproxy in the foreground, so proc remains its process and can be signalled in
    // the destructor.
    proc = std::make_unique<ChildProcess>(
        program, std::vector<std::string>{"-d", "-c", dir.file("tinyproxy.conf")});
    if (!proc->started()) {
      failure = proc->startError();
      return;
    }
    if (waitForPort(port, 10s)) {
      baseURL = "http://127.0.0.1:" + std::to_string(port);
    } else {
      failure = "tinyproxy did not listen: " + proc->stderrText() + log();
      proc.reset();
    }
  }
}

Tinyproxy::~Tinyproxy() {
  if (proc) {
    proc->signal(SIGTERM);
    proc->wait(5s);
  }
}

std::string Tinyproxy::startError() const {
  return failure;
}

std::string Tinyproxy::log() const {
  return readFile(dir.file("tinyproxy.log"));
}

KeepAliveServer::KeepAliveServer() {
  listenFD = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // On any failure port stays 0 and no thread starts.
  if (::bind(listenFD, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listenFD, 16) != 0 ||
      ::getsockname(listenFD, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port = ntohs(addr.sin_port);
  loop = std::thread([this] { serve(); });
}

KeepAliveServer::~KeepAliveServer() {
  // serve() and handle() both poll in 50 ms steps and check stopping between steps, so they notice
  // it within about one step.
  stopping = true;
  // The accept loop is joined before workers are taken, so no worker can be added after the swap.
  if (loop.joinable()) loop.join();
  std::vector<std::thread> running;
  {
    std::lock_guard<std::mutex> lock(mu);
    running.swap(workers);
  }
  for (std::thread& w : running) w.join();
  ::close(listenFD);
}

void KeepAliveServer::answer(const std::string& pathSuffix, int status, const std::string& body,
                             size_t announced) {
  std::lock_guard<std::mutex> lock(mu);
  // Answers are matched in the order added, and the first suffix match wins.
  answers.push_back({pathSuffix, status, body, announced});
}

void KeepAliveServer::hangUpOn(const std::string& method, const std::string& pathSuffix,
                               int times) {
  std::lock_guard<std::mutex> lock(mu);
  hangUps.push_back({method, pathSuffix, times});
}

std::vector<KeepAliveServer::Seen> KeepAliveServer::requests() const {
  std::lock_guard<std::mutex> lock(mu);
  return seen;
}

void KeepAliveServer::serve() {
  int connections = 0;
  while (!stopping) {
    pollfd p{listenFD, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFD, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int connection = ++connections;
    std::lock_guard<std::mutex> lock(mu);
    workers.emplace_back([this, fd, connection] {
      handle(fd, connection);
      ::close(fd);
    });
  }
}

void KeepAliveServer::handle(int fd, int connection) {
  std::string in;
  char buf[4096];
  // Waits for more bytes in short steps, so that the server's end is seen; false at the end of
  // the connection or the server.
  auto receive = [&] {
    while (!stopping) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
      return true;
    }
    return false;
  };
  for (;;) {
    size_t headEnd;
    // Reads until the head's blank line is buffered; bytes of a pipelined next request stay in in
    // for the next round.
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos)
      if (!receive()) return;
    std::string head = in.substr(0, headEnd);
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t length = 0, at = lower.find("\r\ncontent-length:");
    // 17 is the length of "\r\ncontent-length:", so the number right after it is parsed, with
    // stoul skipping the space; "Content-Length: 12" gives 12. Searching the lowered copy matches
    // the header name in any letter case.
    if (at != std::string::npos) length = std::stoul(lower.substr(at + 17));
    while (in.size() < headEnd + 4 + length)
      if (!receive()) return;
    // The whole request, body included, is consumed before answering, which keeps a kept-alive
    // connection in step.
    in.erase(0, headEnd + 4 + length);

    std::string method = head.substr(0, head.find(' '));
    // This skips the method and its space, then cuts at the first space or "?", so "GET /a/b?x=1
    // HTTP/1.1" gives /a/b.
    std::string path = head.substr(method.size() + 1);
    path = path.substr(0, path.find_first_of(" ?"));
    int status = 200;
    std::string body = "{}";
    size_t announced = 0;
    bool hangUp = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back({method, path, connection});
      for (HangUp& h : hangUps) {
        // At most one rule fires per request. A count of -1 never reaches 0, so it matches
        // forever, while a positive count is spent one per match.
        if (hangUp || h.Times == 0 || h.Method != method || !path.ends_with(h.Suffix)) continue;
        hangUp = true;
        if (h.Times > 0) --h.Times;
      }
      for (const Answer& a : answers) {
        if (path.ends_with(a.Suffix)) {
          status = a.Status;
          body = a.Body;
          announced = a.Announced;
          break;
        }
      }
    }
    if (hangUp) return;
    // For example, announced 100 with a 10-byte body sends Content-Length: 100 and the 10 bytes,
    // then closes the connection.
    const bool cut = announced > body.size();
    std::string out = "HTTP/1.1 " + std::to_string(status) +
                      " X\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(cut ? announced : body.size()) + "\r\n\r\n" + body;
    for (size_t sent = 0; sent < out.size();) {
      // MSG_NOSIGNAL stops a peer that has already closed from raising SIGPIPE; a failed send ends
      // the connection.
      ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
    if (cut) return;
  }
}

std::vector<std::string> viaHeaders(DemoService& service) {
  std::vector<std::string> via;
  Expected<Json> seen = service.requests();
  EXPECT_TRUE(seen.ok()) << seen.error().Text;
  if (!seen.ok()) return via;
  // Each request adds exactly one entry, so the list lines up with the service's request order.
  for (const Json& r : seen.value()) {
    std::string value;
    for (const auto& [name, v] : r["headers"].items()) {
      // Compares the name to "via" in any letter case; if several headers match, the last value
      // wins.
      if (name.size() == 3 && std::tolower(static_cast<unsigned char>(name[0])) == 'v' &&
          std::tolower(static_cast<unsigned char>(name[1])) == 'i' &&
          std::tolower(static_cast<unsigned char>(name[2])) == 'a') {
        value = v.get<std::string>();
      }
    }
    via.push_back(value);
  }
  return via;
}

}  // namespace corvane
