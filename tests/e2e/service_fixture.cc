#include "tests/e2e/service_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/serving_model.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The http_server line of the serving model the tests run in, unless the
// test's own lines choose one.
std::string ServingModel(const std::string& http_extra) {
  size_t n = testsupport::ServingThreads();
  if (n == 0 || http_extra.find("threads:") != std::string::npos) return "";
  return "  threads: " + std::to_string(n) + "\n";
}

}  // namespace

// The number goes in without JSON escaping, so it must hold no quote or backslash.
std::string SendBody(const std::string& phone) {
  return "{\"phone_number\":\"" + phone + "\"}";
}

std::string ValidateBody(const std::string& phone, const std::string& code) {
  return "{\"phone_number\":\"" + phone + "\",\"otp\":\"" + code + "\"}";
}

std::string PostRequest(std::string_view path, std::string_view body,
                        bool close) {
  std::string r = "POST ";
  r += path;
  r += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // HTTP/1.1 keeps a connection open by default; without this header RoundTrip, which reads until
  // the peer closes, could wait out its full 10 seconds.
  if (close) r += "Connection: close\r\n";
  r += "Content-Type: application/json\r\nContent-Length: ";
  r += std::to_string(body.size());
  r += "\r\n\r\n";
  r += body;
  return r;
}

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close() may overwrite errno, and callers are promised the one from connect().
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::string BinaryPath(const std::string& relative) {
  return std::string(LARKSPUR_BUILD_DIR) + "/" + relative;
}

ScratchDir::ScratchDir() {
  std::string tmpl = "/tmp/larkspur-e2e-XXXXXX";
  // mkdtemp fills in the X's in place. On failure path_ stays empty, which the destructor takes as
  // nothing to remove.
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload reports a failed removal through ec; an exception leaving a destructor
  // would end the test program.
  std::filesystem::remove_all(path_, ec);
}

Reply Post(int port, const std::string& path, const std::string& body) {
  return RoundTrip(port, PostRequest(path, body, /*close=*/true));
}

Reply Get(int port, const std::string& path, const std::string& method) {
  return RoundTrip(port, method + " " + std::string(path) +
                             " HTTP/1.1\r\nHost: localhost\r\n"
                             "Connection: close\r\n\r\n");
}

Reply RoundTrip(int port, const std::string& req) {
  Reply r;
  int fd = Dial(port);
  if (fd < 0) return r;
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would kill
  // the test. A short send counts as failure, with status 0.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return r;
  }
  std::string all;
  auto end = std::chrono::steady_clock::now() + 10s;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop check its deadline even when the server sends
    // nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t split = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.1 ", 0) != 0 || split == std::string::npos) return r;
  // "HTTP/1.1 " is 9 characters, so for "HTTP/1.1 200 OK" atoi starts at "200" and stops at the
  // space.
  r.status = std::atoi(all.c_str() + 9);
  r.head = all.substr(0, split);
  r.body = all.substr(split + 4);
  return r;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

std::optional<ProcStats> ReadProcStats(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  if (!f) return std::nullopt;
  ProcStats st;
  bool threads = false, rss = false;
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      st.threads = std::atoi(line.c_str() + 8);
      threads = true;
    } else if (line.rfind("VmRSS:", 0) == 0) {
      st.rss_kb = std::atol(line.c_str() + 6);
      rss = true;
    }
  }
  // A zombie has no VmRSS line.
  if (!threads || !rss) return std::nullopt;
  std::error_code ec;
  for (std::filesystem::directory_iterator
           it("/proc/" + std::to_string(pid) + "/fd", ec),
       end;
       !ec && it != end; it.increment(ec)) {
    ++st.fds;
  }
  return st;
}

int ConnectionsHeld(const ProcStats& s) {
  return testsupport::ServingThreads() > 0 ? s.fds : s.threads;
}

Smsc::Smsc(std::vector<std::string> flags) {
  std::vector<std::string> argv = {BinaryPath("tools/smsc-sim/smsc-sim"),
                                   "--port=0"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  if (!proc_.Start(argv).ok()) return;
  // With --port=0 the system picks the port, so it is read back: a line ending in ":40123" gives
  // 40123. Without such a line in 5 s, port_ stays 0.
  auto line = proc_.WaitFor("listening on ", 5s);
  if (line) port_ = std::atoi(line->substr(line->rfind(':') + 1).c_str());
}

std::optional<std::string> Smsc::CodeFor(const std::string& to, size_t n) {
  // The trailing space keeps a number from matching a longer one that starts with it.
  std::string needle = "SMS to=" + to + " ";
  // The predicate sees every line from the first again each time output
  // arrives, so the count starts over with line 0.
  size_t seen = 0;
  auto index = proc_.WaitLineIndex(
      [&](size_t i, const testsupport::Line& l) {
        if (i == 0) seen = 0;
        if (l.text.rfind(needle, 0) != 0) return false;
        // For n = 2 the first match gives 1 >= 2, false, and the second 2 >= 2, true.
        return ++seen >= n;
      },
      5s);
  if (!index) return std::nullopt;
  std::string line = proc_.StdoutLine(*index).text;
  size_t t = line.rfind("text=");
  if (t == std::string::npos) return std::nullopt;
  return line.substr(t + 5);
}

Service::Service(const ServiceSettings& s)
    : own_dir_(std::make_unique<ScratchDir>()),
      dir_(own_dir_->path()),
      settings_(s) {
  WriteConfig(s);
}

Service::Service(const ServiceSettings& s, std::string dir)
    : dir_(std::move(dir)), settings_(s) {
  WriteConfig(s);
}

Service::~Service() {
  proc_->Signal(SIGKILL);
  proc_->Wait(10s);
  own_dir_.reset();  // after the process, which writes there
}

void Service::WriteConfig(const ServiceSettings& s) {
  std::string listen = s.listen_address;
  if (listen.empty()) {
    port_ = testsupport::FreePort();
    listen = "127.0.0.1:" + std::to_string(port_);
  } else {
    port_ = std::atoi(listen.substr(listen.rfind(':') + 1).c_str());
  }
  std::string cmd = "mkdir -p '" + dir_ + "/config'";
  if (std::system(cmd.c_str()) != 0) return;
  std::ofstream f(dir_ + "/config/config.yaml");
  f << "env: " << s.env << "\n"
    << "database:\n  address: \"" << s.redis_address << "\"\n"
    << s.database_extra << "http_server:\n  address: \"" << listen << "\"\n"
    << s.http_extra << ServingModel(s.http_extra) << "smpp:\n  address: \""
    << s.smsc_address << "\"\n"
    << "  user: \"" << s.user << "\"\n  password: \"" << s.password << "\"\n"
    << "  src_phone_num: \"" << s.src << "\"\n"
    << s.smpp_extra;
  if (!s.admin_address.empty()) {
    std::string admin = s.admin_address;
    if (admin == "auto") {
      admin_port_ = testsupport::FreePort();
      admin = "127.0.0.1:" + std::to_string(admin_port_);
    } else {
      admin_port_ = std::atoi(admin.substr(admin.rfind(':') + 1).c_str());
    }
    f << "admin:\n  address: \"" << admin << "\"\n" << s.admin_extra;
  }
  f << s.extra_yaml;
}

void Service::Start() {
  proc_->Start({BinaryPath("cmd/larkspur")}, dir_, settings_.environment);
}

bool Service::WaitServing() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto end = std::chrono::steady_clock::now() + 10s;
    bool exited = false;
    while (!exited && std::chrono::steady_clock::now() < end) {
      int fd = Dial(port_);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      exited = proc_->Wait(0ms).has_value();
      if (!exited) std::this_thread::sleep_for(20ms);
    }
    // Only a port the fixture picked itself is picked again.
    const std::string log = Log("Error.log");
    auto lost = [&](int port) {
      return log.find("listen tcp 127.0.0.1:" + std::to_string(port) +
                      ": bind: address already in use") != std::string::npos;
    };
    if (!exited ||
        !((settings_.listen_address.empty() && lost(port_)) ||
          (settings_.admin_address == "auto" && lost(admin_port_)))) {
      return false;
    }
    std::string cmd = "rm -rf '" + dir_ + "/logs'";
    if (std::system(cmd.c_str()) != 0) return false;
    proc_ = std::make_unique<testsupport::Process>();
    WriteConfig(settings_);
    Start();
  }
  return false;
}

std::string Service::Log(const std::string& name) const {
  std::ifstream f(dir_ + "/logs/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace e2e
