// Clients for the fault drills: keep-alive HTTP/1.1 over raw sockets, a
// bounded send load, bursts of concurrent requests, idle connections held
// open, clients that stream huge bodies or pipeline without reading, and a
// sampler of the service's thread count and resident memory.
//
// Everything talks to 127.0.0.1 only, and every loop is bounded in time.
// Classes are not thread-safe unless noted; each owns its sockets and
// threads and releases them in its destructor.
#ifndef LARKSPUR_TESTS_E2E_DRILL_CLIENTS_H_
#define LARKSPUR_TESTS_E2E_DRILL_CLIENTS_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/service_fixture.h"

namespace e2e {

using Clock = std::chrono::steady_clock;

// One request and its reply as the client saw them.
struct Exchange {
  Clock::time_point start;
  Clock::duration took{};
  int status = 0;  // 0: no complete reply (refused, reset, timed out)
  std::string body;
  std::string phone;  // the phone_number the request carried
  bool send = false;  // /sendOTP (else /validateOTP)

  double ms() const {
    return std::chrono::duration<double, std::milli>(took).count();
  }
  // "200", or the status and the reply's message, e.g.
  // "500 timeout waiting for response"; "no reply" for status 0.
  std::string Outcome() const;
};

// A keep-alive client on one connection, dialled on first use and again
// after the server closed it.
class HttpClient {
 public:
  explicit HttpClient(int port) : port_(port) {}
  ~HttpClient() { Close(); }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs body to path and waits up to `limit` for the whole reply. On any
  // failure the connection is dropped and the exchange has status 0.
  Exchange Post(std::string_view path, std::string_view body,
                std::chrono::milliseconds limit = std::chrono::seconds(20));
  Exchange Send(const std::string& phone);
  Exchange Validate(const std::string& phone, const std::string& code);
  void Close();
  // Header lines (each ending in CRLF) sent with every later request.
  void SetHeaders(std::string lines) { headers_ = std::move(lines); }

 private:
  int port_;
  std::string headers_;
  int fd_ = -1;
  std::string buf_;  // bytes read past the last reply
};

// Send traffic: `clients` threads, each on its own keep-alive connection,
// send codes to fresh numbers one after another (and, with
// check_mismatch, follow each acknowledged send with a check of a code
// that cannot match, which must be 400 "OTP does not match"), until
// Stop, `duration` or `max_per_client` requests. After a failed send a
// client pauses `failure_pause`, so that an outage that fails requests
// at once does not turn into a busy loop.
struct LoadOptions {
  int clients = 8;
  std::chrono::milliseconds duration = std::chrono::seconds(10);
  int max_per_client = 20000;
  bool check_mismatch = false;
  std::chrono::milliseconds failure_pause{10};
  std::string tag = "10";  // digits that keep this load's numbers apart
};

class Load {
 public:
  Load(int port, LoadOptions options);
  ~Load() { Stop(); }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  void Stop();
  // Waits until every client has run out of time or requests.
  void Join();
  // Every exchange so far, in the order each client made them. Thread-safe.
  std::vector<Exchange> Exchanges();

 private:
  void Run(std::stop_token stop, int client);

  int port_;
  LoadOptions options_;
  Clock::time_point end_;
  std::mutex mu_;
  std::vector<Exchange> done_;  // guarded by mu_
  std::vector<std::jthread> threads_;
};

// Counts of Exchange::Outcome() values.
std::map<std::string, int> CountOutcomes(const std::vector<Exchange>& xs);
std::string Describe(const std::map<std::string, int>& counts);
// The q-quantile (0..1) of the latencies in ms; 0 when empty.
double QuantileMs(std::vector<Exchange> xs, double q);
// The acknowledged sends (status 200).
std::vector<std::string> AckedPhones(const std::vector<Exchange>& xs);

// The text of the last message the simulator printed for each destination.
std::map<std::string, std::string> SubmittedCodes(Smsc& smsc);

// Checks every acknowledged number with the code the SMSC received, over
// `clients` parallel connections. Returns the checks that did not answer
// 200 (a number without a submitted message is reported with status 0 and
// body "no message submitted").
std::vector<Exchange> CheckAcked(
    int port, const std::vector<std::string>& phones,
    const std::map<std::string, std::string>& codes, int clients = 8);

// Sends every request at once, each on its own connection (with
// Connection: close), and waits up to `limit` for all replies, polling them
// from this thread. Every connection is opened first; then `before_writing`
// (when given) is called, e.g. to wait until the server has taken them all,
// and then the requests are written one right after another. Exchanges come
// back in the order of `requests`.
struct Request {
  std::string path;
  std::string body;
  std::string phone;
};
std::vector<Exchange> Burst(
    int port, const std::vector<Request>& requests,
    std::chrono::milliseconds limit,
    const std::function<void()>& before_writing = nullptr);

// n connections opened and left silent until destroyed.
class HeldConnections {
 public:
  HeldConnections(int port, int n);
  ~HeldConnections();
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;
  size_t size() const { return fds_.size(); }
  // errno of the first connect that failed, 0 when none did.
  int first_error() const { return first_error_; }

 private:
  std::vector<int> fds_;
  int first_error_ = 0;
};

// One request whose body is streamed: `head` (request line and header
// fields, through the blank line), then `filler` repeated until
// filler_bytes have gone (endless when filler_bytes is UINT64_MAX), then
// `tail`. Meanwhile the reply is read. Streaming stops when the server
// closes, when everything has been sent and the reply is complete, or at
// `limit`.
struct StreamResult {
  uint64_t bytes_sent = 0;  // body bytes the socket accepted
  int status = 0;           // 0: no reply
  std::string body;
  bool server_closed = false;  // EOF, reset or broken pipe
  Clock::duration took{};
};
StreamResult StreamRequest(int port, const std::string& head,
                           const std::string& filler, uint64_t filler_bytes,
                           const std::string& tail,
                           std::chrono::milliseconds limit);

// A client that writes `request` over and over on one connection and never
// reads: it stops once the socket has accepted nothing for `stall`, or after
// max_requests. The connection stays open until destroyed.
class SlowReader {
 public:
  SlowReader(int port, const std::string& request, int max_requests,
             std::chrono::milliseconds stall);
  ~SlowReader();
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;
  // Whole requests written.
  int requests_written() const { return written_; }
  bool connected() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  int written_ = 0;
};

// Samples /proc/PID/status every 20 ms on a thread of its own and keeps the
// peaks.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid);
  ~PeakSampler();
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;
  long peak_rss_kb() const { return rss_.load(); }
  int peak_threads() const { return threads_.load(); }

 private:
  std::atomic<long> rss_{0};
  std::atomic<int> threads_{0};
  std::jthread thread_;
};

// Polls the service until its thread count is at most `threads` (or
// `limit` passes); returns the last sample.
ProcStats SettleThreads(Service& svc, int threads,
                        std::chrono::milliseconds limit);

}  // namespace e2e

#endif  // LARKSPUR_TESTS_E2E_DRILL_CLIENTS_H_
