// End-to-end fixture: the real service binary in a scratch working
// directory, against a real redis-server and the SMSC simulator, with a
// small HTTP/1.1 client over a raw socket.
#ifndef LARKSPUR_TESTS_E2E_SERVICE_FIXTURE_H_
#define LARKSPUR_TESTS_E2E_SERVICE_FIXTURE_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/redis_server.h"

namespace e2e {

struct Reply {
  int status = 0;  // 0 when no reply came
  std::string head;
  std::string body;
};

// Request bodies of the two endpoints.
std::string SendBody(const std::string& phone);
std::string ValidateBody(const std::string& phone, const std::string& code);
// A full HTTP/1.1 POST with a Content-Length.
std::string PostRequest(std::string_view path, std::string_view body,
                        bool close = false);
// Connects to 127.0.0.1:port (blocking, TCP_NODELAY); -1 with errno set on
// failure.
int Dial(int port);

// POSTs body to 127.0.0.1:port/path with Connection: close and reads the
// whole reply (within 10 s).
Reply Post(int port, const std::string& path, const std::string& body);
// GETs 127.0.0.1:port/path the same way (method: another method instead).
Reply Get(int port, const std::string& path, const std::string& method = "GET");
// Sends one whole request that asks to close, and reads the reply until the
// server closes (within 10 s).
Reply RoundTrip(int port, const std::string& request);

// The simulator, started on a free port with extra flags.
class Smsc {
 public:
  explicit Smsc(std::vector<std::string> flags = {});
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The text of the latest message submitted to `to`, waiting up to 5 s
  // for the n-th such message (1-based).
  std::optional<std::string> CodeFor(const std::string& to, size_t n = 1);
  testsupport::Process& process() { return proc_; }

 private:
  testsupport::Process proc_;
  int port_ = 0;
};

// What /proc/PID/status says about a process.
struct ProcStats {
  int threads = 0;
  long rss_kb = 0;  // VmRSS
  int fds = 0;      // open descriptors (/proc/PID/fd)
};
// What an accepted connection adds to the service: a thread of its own in
// the thread model, a descriptor and no thread on event loops
// (testsupport::ServingThreads).
int ConnectionsHeld(const ProcStats& s);
// Nothing when the process is gone.
std::optional<ProcStats> ReadProcStats(pid_t pid);

struct ServiceSettings {
  std::string env = "production";
  std::string redis_address;
  std::string smsc_address;
  std::string listen_address;  // empty: 127.0.0.1 and a free port
  std::string user = "otp";
  std::string password = "secret";
  std::string src = "12345";
  // Further lines of the database section, each indented by two spaces
  // ("  cluster: [...]").
  std::string database_extra;
  // Written as the admin section's address when not empty; "auto" picks a
  // free loopback port.
  std::string admin_address;
  // Lines added to the http_server section, each indented by two spaces.
  std::string http_extra;
  // Lines added to the smpp and admin sections, indented as http_extra.
  std::string smpp_extra;
  std::string admin_extra;
  std::string extra_yaml;  // appended to the configuration file as it is
  // "NAME=value" entries added to the service's environment.
  std::vector<std::string> environment;
};

// A new directory under /tmp, removed with everything in it when the
// object goes (stop what writes there first).
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The service binary in its own scratch directory.
class Service {
 public:
  // Writes config/config.yaml into a new scratch directory, removed when
  // the service is destroyed.
  explicit Service(const ServiceSettings& s);
  // Same, in an existing directory (for two instances or prepared logs).
  Service(const ServiceSettings& s, std::string dir);
  ~Service();

  void Start();
  // Waits until the HTTP port accepts connections (up to 10 s). A service
  // that could not listen on a port the fixture picked (another process
  // took it in the meantime) is started again, up to twice, on new ports
  // and with its logs cleared.
  bool WaitServing();
  int port() const { return port_; }
  // The admin listener's port (0 without one).
  int admin_port() const { return admin_port_; }
  const std::string& dir() const { return dir_; }
  testsupport::Process& process() { return *proc_; }
  // The running service's thread count and resident memory.
  std::optional<ProcStats> Stats() { return ReadProcStats(proc_->pid()); }
  // Contents of logs/Info.log or logs/Error.log ("" when absent).
  std::string Log(const std::string& name) const;

 private:
  void WriteConfig(const ServiceSettings& s);

  std::unique_ptr<ScratchDir> own_dir_;  // when it made its directory
  std::string dir_;
  ServiceSettings settings_;
  int port_ = 0;
  int admin_port_ = 0;
  std::unique_ptr<testsupport::Process> proc_ =
      std::make_unique<testsupport::Process>();
};

// The lines, each followed by a line feed (for failure messages).
std::string Joined(const std::vector<std::string>& lines);
std::string BinaryPath(const std::string& relative);

}  // namespace e2e

#endif  // LARKSPUR_TESTS_E2E_SERVICE_FIXTURE_H_
