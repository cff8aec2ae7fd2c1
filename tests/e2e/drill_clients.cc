#include "tests/e2e/drill_clients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace e2e {
namespace {

using namespace std::chrono_literals;

// A poll time-out in milliseconds, held between 0 and 1000. It must not go negative, which would
// make poll wait forever. With 2500 ms left it gives 1000, so callers loop and look at the clock
// again.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - Clock::now())
                  .count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

// Folds only s to lower case, so prefix has to be given in lower case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Parses the reply at the start of buf. Returns its length once it is
// complete (with eof: a reply delimited by the end of the connection counts
// as complete), 0 while more bytes are needed, or -1 when buf does not start
// with a status line.
long ParseReply(std::string_view buf, bool eof, int* status, std::string* body,
                bool* close) {
  size_t head_end = buf.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return 0;
  // "HTTP/1.1 200" is 12 bytes with the code at offset 9. From here on *status may be set even
  // though 0 is returned for an unfinished body, so a caller that gives up has to clear it.
  if (buf.rfind("HTTP/1.", 0) != 0 || buf.size() < 12) return -1;
  *status = std::atoi(std::string(buf.substr(9, 3)).c_str());
  long length = -1;
  *close = false;
  std::string_view head = buf.substr(0, head_end);
  // Starts at the break that ends the status line. The last header line has no break inside head,
  // and find then returns npos, which keeps the line whole.
  for (size_t pos = head.find("\r\n"); pos != std::string_view::npos;
       pos = head.find("\r\n", pos + 2)) {
    std::string_view line = head.substr(pos + 2);
    line = line.substr(0, line.find("\r\n"));
    if (StartsWithNoCase(line, "content-length:")) {
      // 15 is the length of "content-length:"; atol skips the space after it.
      length = std::atol(std::string(line.substr(15)).c_str());
    } else if (StartsWithNoCase(line, "connection:") &&
               line.find("close") != std::string_view::npos) {
      *close = true;
    }
  }
  size_t body_start = head_end + 4;
  if (length < 0) {
    if (!*close)
      length = 0;  // every keep-alive reply here has a length
    else if (!eof)
      return 0;
    else
      length = static_cast<long>(buf.size() - body_start);
  }
  // The subtraction cannot wrap, since the blank line was found inside buf. With a 64-byte head
  // and a length of 20, this returns 0 until 84 bytes are there and then reports 84, leaving any
  // bytes after them to the caller.
  if (buf.size() - body_start < static_cast<size_t>(length)) return 0;
  *body = std::string(buf.substr(body_start, static_cast<size_t>(length)));
  return static_cast<long>(body_start) + length;
}

bool WriteAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // end the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The "message" of an error reply, unescaped (the service escapes '<', '>'
// and '&' as \u00XX); the whole body when there is none.
std::string Message(const std::string& body) {
  const std::string key = "\"message\":\"";
  size_t at = body.find(key);
  if (at == std::string::npos) {
    std::string b = body;
    while (!b.empty() && b.back() == '\n') b.pop_back();
    return b;
  }
  std::string out;
  for (size_t i = at + key.size(); i < body.size() && body[i] != '"'; ++i) {
    // An ordinary character, or a backslash that ends the body with nothing after it, is copied as
    // it stands.
    if (body[i] != '\\' || i + 1 >= body.size()) {
      out += body[i];
      continue;
    }
    char e = body[++i];
    if (e == 'u' && i + 4 < body.size()) {
      long cp = std::strtol(body.substr(i + 1, 4).c_str(), nullptr, 16);
      out += cp < 0x80 ? static_cast<char>(cp) : '?';
      i += 4;
    } else {
      // Any other escaped character stands for itself, so \" gives a quote without ending the
      // message.
      out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
    }
  }
  return out;
}

// Ports vary from request to request; "127.0.0.1:54321" becomes
// "127.0.0.1:*" so that outcomes can be counted.
std::string WithoutPorts(std::string s) {
  const std::string host = "127.0.0.1:";
  // The search resumes one past the last match, so a replaced address is not found again.
  for (size_t at = s.find(host); at != std::string::npos;
       at = s.find(host, at + 1)) {
    size_t digits = at + host.size();
    size_t end = digits;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    if (end > digits) s.replace(digits, end - digits, "*");
  }
  return s;
}

void SetNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

// The label under which CountOutcomes groups exchanges. Error text is part of it, so two failures
// with the same status but different messages are counted apart.
std::string Exchange::Outcome() const {
  if (status == 0) return "no reply";
  if (status == 200) return "200";
  return std::to_string(status) + " " + WithoutPorts(Message(body));
}

Exchange HttpClient::Post(std::string_view path, std::string_view body,
                          std::chrono::milliseconds limit) {
  Exchange x;
  x.start = Clock::now();
  auto finish = [&](bool ok) {
    x.took = Clock::now() - x.start;
    if (!ok) {
      x.status = 0;
      Close();
    }
    return x;
  };
  Clock::time_point deadline = x.start + limit;
  if (fd_ < 0) {
    fd_ = Dial(port_);
    buf_.clear();
    if (fd_ < 0) return finish(false);
  }
  std::string request = PostRequest(path, body);
  request.insert(request.find("\r\n") + 2, headers_);
  if (!WriteAll(fd_, request, deadline)) return finish(false);
  char chunk[8192];
  bool eof = false;
  for (;;) {
    bool close = false;
    long used = ParseReply(buf_, eof, &x.status, &x.body, &close);
    if (used < 0) return finish(false);
    if (used > 0) {
      buf_.erase(0, static_cast<size_t>(used));
      if (close || eof) Close();
      return finish(true);
    }
    if (eof) return finish(false);
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, RemainingMs(deadline));
    if (ready < 0 && errno != EINTR) return finish(false);
    if (ready <= 0) {
      if (Clock::now() >= deadline) return finish(false);
      continue;
    }
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof = true;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

Exchange HttpClient::Send(const std::string& phone) {
  Exchange x = Post("/sendOTP", SendBody(phone));
  x.phone = phone;
  // Marks the exchange as a send. Validate leaves this unset, which is how AckedPhones tells the
  // two apart.
  x.send = true;
  return x;
}

Exchange HttpClient::Validate(const std::string& phone,
                              const std::string& code) {
  Exchange x = Post("/validateOTP", ValidateBody(phone, code));
  x.phone = phone;
  return x;
}

// May be called repeatedly. The buffer goes with the connection, since leftover bytes mean nothing
// on a new one.
void HttpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buf_.clear();
}

// end_ reads the member options_, not the moved-from parameter, so options_ must be declared ahead
// of it in the class. The threads start in the body, once these members are set.
Load::Load(int port, LoadOptions options)
    : port_(port),
      options_(std::move(options)),
      end_(Clock::now() + options_.duration) {
  for (int i = 0; i < options_.clients; ++i) {
    threads_.emplace_back([this, i](std::stop_token st) { Run(st, i); });
  }
}

void Load::Stop() {
  // All threads are asked to stop before any is joined. Leaving it to the jthread destructors
  // would stop them one by one while the rest kept sending.
  for (auto& t : threads_) t.request_stop();
  threads_.clear();  // joins
}

// Asks nobody to stop: the threads run on until end_ or until max_per_client is reached.
void Load::Join() {
  for (auto& t : threads_) t.join();
  threads_.clear();
}

std::vector<Exchange> Load::Exchanges() {
  // Returns a copy made under the lock, so it can be called while the load is still running.
  std::lock_guard lock(mu_);
  return done_;
}

void Load::Run(std::stop_token stop, int client) {
  HttpClient http(port_);
  char prefix[32];
  // With tag "555", client 7 and seq 12 the phone is "+155507000012". Numbers stay distinct for up
  // to 100 clients, as long as seq fits in six digits.
  std::snprintf(prefix, sizeof prefix, "+1%s%02d", options_.tag.c_str(),
                client % 100);
  for (int seq = 0; seq < options_.max_per_client; ++seq) {
    // Looked at only between rounds, so a request in progress is finished and recorded rather than
    // cut off.
    if (stop.stop_requested() || Clock::now() >= end_) break;
    char phone[64];
    std::snprintf(phone, sizeof phone, "%s%06d", prefix, seq);
    Exchange sent = http.Send(phone);
    bool ok = sent.status == 200;
    {
      // The lock covers the append alone; holding it during a request would make the clients take
      // turns.
      std::lock_guard lock(mu_);
      done_.push_back(sent);
    }
    if (ok && options_.check_mismatch) {
      // Codes are digits only, so this one never matches.
      Exchange checked = http.Validate(phone, "abcdef");
      std::lock_guard lock(mu_);
      done_.push_back(std::move(checked));
    }
    // A refused connection fails at once, so without this pause a client would spin and flood the
    // list with failures.
    if (!ok) std::this_thread::sleep_for(options_.failure_pause);
  }
}

std::map<std::string, int> CountOutcomes(const std::vector<Exchange>& xs) {
  std::map<std::string, int> counts;
  for (const Exchange& x : xs) ++counts[x.Outcome()];
  return counts;
}

// Gives text such as "3 x 200; 1 x no reply", in the map's sorted order.
std::string Describe(const std::map<std::string, int>& counts) {
  std::string s;
  for (const auto& [what, n] : counts) {
    if (!s.empty()) s += "; ";
    s += std::to_string(n) + " x " + what;
  }
  return s.empty() ? "nothing" : s;
}

// Takes xs by value because it sorts it. q must lie between 0 and 1, and the index is rounded
// down: for four exchanges and q = 0.5, 0.5 * 3 = 1.5 picks index 1, the second fastest.
double QuantileMs(std::vector<Exchange> xs, double q) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end(), [](const Exchange& a, const Exchange& b) {
    return a.took < b.took;
  });
  size_t i = static_cast<size_t>(q * static_cast<double>(xs.size() - 1));
  return xs[i].ms();
}

std::vector<std::string> AckedPhones(const std::vector<Exchange>& xs) {
  std::vector<std::string> phones;
  for (const Exchange& x : xs) {
    if (x.send && x.status == 200) phones.push_back(x.phone);
  }
  return phones;
}

std::map<std::string, std::string> SubmittedCodes(Smsc& smsc) {
  std::map<std::string, std::string> codes;
  for (const std::string& line : smsc.process().StdoutLines()) {
    if (line.rfind("SMS to=", 0) != 0) continue;
    size_t from = line.find(" from=");
    size_t text = line.rfind(" text=");
    if (from == std::string::npos || text == std::string::npos) continue;
    // "SMS to=+1555 from=svc text=1234" maps "+1555" to "1234"; 7 and 6 are the lengths of "SMS
    // to=" and " text=". A later line for the same phone overwrites the earlier one, so the last
    // code printed wins.
    codes[line.substr(7, from - 7)] = line.substr(text + 6);
  }
  return codes;
}

std::vector<Exchange> CheckAcked(
    int port, const std::vector<std::string>& phones,
    const std::map<std::string, std::string>& codes, int clients) {
  std::mutex mu;
  std::vector<Exchange> failed;
  std::atomic<size_t> next{0};
  {
    // The jthreads join at the end of this block, so failed is complete and no longer shared when
    // it is returned.
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        HttpClient http(port);
        // next++ hands out each index once, so no phone is checked twice and a slow request holds
        // up only its own thread.
        for (size_t i = next++; i < phones.size(); i = next++) {
          auto code = codes.find(phones[i]);
          Exchange x;
          // Without a code there is nothing to validate, so no request is made and the body says
          // why.
          if (code == codes.end()) {
            x.phone = phones[i];
            x.body = "no message submitted";
          } else {
            x = http.Validate(phones[i], code->second);
          }
          if (x.status != 200) {
            std::lock_guard lock(mu);
            failed.push_back(std::move(x));
          }
        }
      });
    }
  }
  return failed;
}

std::vector<Exchange> Burst(int port, const std::vector<Request>& requests,
                            std::chrono::milliseconds limit,
                            const std::function<void()>& before_writing) {
  struct Pending {
    int fd = -1;
    std::string buf;
    bool done = false;
  };
  // requests, out and conns share one index. All connections are opened first, then before_writing
  // runs, then the requests are written in order, and one poll loop gathers the replies.
  std::vector<Exchange> out(requests.size());
  std::vector<Pending> conns(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    out[i].phone = requests[i].phone;
    out[i].send = requests[i].path == "/sendOTP";
    conns[i].fd = Dial(port);
  }
  if (before_writing) before_writing();
  for (size_t i = 0; i < requests.size(); ++i) {
    out[i].start = Clock::now();
    // A connection that could not be opened or written to is marked done, which keeps it out of
    // the poll set below.
    if (conns[i].fd < 0 ||
        !WriteAll(conns[i].fd,
                  PostRequest(requests[i].path, requests[i].body, true),
                  out[i].start + 5s)) {
      conns[i].done = true;
    }
  }
  Clock::time_point deadline = Clock::now() + limit;
  char chunk[8192];
  for (;;) {
    std::vector<pollfd> fds;
    // Maps a poll slot back to its connection, since finished ones are left out: with connection 1
    // of 0 to 2 done, slot 1 is connection 2.
    std::vector<size_t> which;
    for (size_t i = 0; i < conns.size(); ++i) {
      if (conns[i].done) continue;
      fds.push_back({conns[i].fd, POLLIN, 0});
      which.push_back(i);
    }
    if (fds.empty() || Clock::now() >= deadline) break;
    if (::poll(fds.data(), fds.size(), RemainingMs(deadline)) <= 0) continue;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      size_t i = which[k];
      ssize_t n = ::recv(conns[i].fd, chunk, sizeof chunk, 0);
      bool eof = n <= 0;
      if (n > 0) conns[i].buf.append(chunk, static_cast<size_t>(n));
      bool close = false;
      long used =
          ParseReply(conns[i].buf, eof, &out[i].status, &out[i].body, &close);
      if (used > 0) {
        out[i].took = Clock::now() - out[i].start;
        conns[i].done = true;
      } else if (eof || used < 0) {
        // ParseReply may have set a status from the head of a reply whose body never arrived in
        // full, so it is cleared.
        out[i].status = 0;
        out[i].took = Clock::now() - out[i].start;
        conns[i].done = true;
      }
    }
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    if (conns[i].fd >= 0) ::close(conns[i].fd);
    if (!conns[i].done) out[i].took = Clock::now() - out[i].start;
  }
  return out;
}

HeldConnections::HeldConnections(int port, int n) {
  fds_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    int fd = Dial(port);
    if (fd < 0) {
      // Read at once, before another call can change errno. Opening ends at the first failure, so
      // fds_ may hold fewer than n connections.
      first_error_ = errno;
      break;
    }
    fds_.push_back(fd);
  }
}

HeldConnections::~HeldConnections() {
  for (int fd : fds_) ::close(fd);
}

// Sends head, filler and tail as one stream while also watching for a reply, so that an answer
// given before the request is complete is noticed. `out` is the piece being sent, and the next is
// chosen when it runs empty. filler must not be empty, because the block is grown by appending it
// until it is large enough.
StreamResult StreamRequest(int port, const std::string& head,
                           const std::string& filler, uint64_t filler_bytes,
                           const std::string& tail,
                           std::chrono::milliseconds limit) {
  StreamResult r;
  Clock::time_point start = Clock::now();
  Clock::time_point deadline = start + limit;
  int fd = Dial(port);
  if (fd < 0) return r;
  // A blocking send of a large block could wait for the server well past the deadline, with no
  // chance to read a reply meanwhile.
  SetNonBlocking(fd);
  // Filler is sent from a block of whole copies of it, 256 KiB or more.
  std::string block;
  while (block.size() < 256 * 1024) block += filler;
  std::string_view out = head;  // what is being sent now
  bool in_head = true, tail_queued = false, sent_all = false;
  // UINT64_MAX stands for filler without end: it is never counted down, so the tail is never
  // reached.
  uint64_t filler_left = filler_bytes;
  size_t block_pos = 0;
  std::string in;
  bool reply_done = false;
  char chunk[8192];
  while (Clock::now() < deadline && !r.server_closed &&
         !(sent_all && reply_done)) {
    if (out.empty() && !sent_all) {
      // Cleared when the head has gone out and before filler is chosen, so bytes_sent counts
      // filler and tail but not the head.
      if (in_head) in_head = false;
      if (filler_left > 0) {
        size_t n = block.size() - block_pos;
        if (filler_left != UINT64_MAX && filler_left < n) {
          n = static_cast<size_t>(filler_left);
        }
        out = std::string_view(block).substr(block_pos, n);
      } else if (!tail_queued) {
        tail_queued = true;
        out = tail;
      } else {
        sent_all = true;
      }
    }
    // POLLOUT is requested only when there is something to send; an idle socket is usually
    // writable, and poll would return at once on each pass.
    pollfd p{fd, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        in.append(chunk, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        r.server_closed = true;
      }
      bool close = false;
      if (!reply_done &&
          ParseReply(in, r.server_closed, &r.status, &r.body, &close) > 0) {
        reply_done = true;
      }
      continue;
    }
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) r.server_closed = true;
        continue;
      }
      size_t sent = static_cast<size_t>(n);
      out.remove_prefix(sent);
      if (!in_head) r.bytes_sent += sent;
      if (!in_head && !tail_queued) {
        // Follows partial sends so that the pattern continues unbroken. For "abc" the block is
        // 262146 bytes; after 100000 are sent the position is 100000, and it wraps to 0 at the end
        // of the block.
        block_pos = (block_pos + sent) % block.size();
        if (filler_left != UINT64_MAX) filler_left -= sent;
      }
    }
  }
  // What the server said before it closed may still be unread.
  for (int i = 0; i < 100 && !reply_done; ++i) {
    // The socket is non-blocking, so this returns at once when nothing is left to read.
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    in.append(chunk, static_cast<size_t>(n));
    bool close = false;
    reply_done = ParseReply(in, true, &r.status, &r.body, &close) > 0;
  }
  if (!reply_done) {
    bool close = false;
    // A partial reply may have left its status behind, and 0 tells the caller that none arrived in
    // full.
    if (ParseReply(in, true, &r.status, &r.body, &close) <= 0) r.status = 0;
  }
  ::close(fd);
  r.took = Clock::now() - start;
  return r;
}

SlowReader::SlowReader(int port, const std::string& request, int max_requests,
                       std::chrono::milliseconds stall) {
  // Writes request after request and reads nothing, so unread replies can pile up until the server
  // stops taking input. The connection stays open until the destructor.
  fd_ = Dial(port);
  if (fd_ < 0) return;
  SetNonBlocking(fd_);
  Clock::time_point give_up = Clock::now() + 20s;
  // written_ grows only after a whole request has gone out; a return from inside the loop leaves a
  // partly sent one uncounted.
  for (; written_ < max_requests && Clock::now() < give_up; ++written_) {
    std::string_view rest = request;
    while (!rest.empty()) {
      ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n > 0) {
        rest.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      pollfd p{fd_, POLLOUT, 0};
      // No room to write for the length of stall means the server has stopped reading, and the
      // constructor ends there.
      if (::poll(&p, 1, static_cast<int>(stall.count())) <= 0) return;
    }
  }
}

SlowReader::~SlowReader() {
  if (fd_ >= 0) ::close(fd_);
}

PeakSampler::PeakSampler(pid_t pid)
    : thread_([this, pid](std::stop_token st) {
        while (!st.stop_requested()) {
          if (auto s = ReadProcStats(pid)) {
            // A separate load and store are enough, since this thread alone raises the peaks. A
            // spike shorter than the 20 ms between samples can be missed.
            rss_.store(std::max(rss_.load(), s->rss_kb));
            threads_.store(std::max(threads_.load(), s->threads));
          }
          std::this_thread::sleep_for(20ms);
        }
      }) {}

// Only asks the thread to stop; the join happens when thread_ itself is destroyed, after the
// current sleep.
PeakSampler::~PeakSampler() { thread_.request_stop(); }

ProcStats SettleThreads(Service& svc, int threads,
                        std::chrono::milliseconds limit) {
  Clock::time_point end = Clock::now() + limit;
  ProcStats last;
  for (;;) {
    // A failed reading keeps the previous one. The result is also returned when the limit passes,
    // so the caller has to compare its thread count again.
    if (auto s = svc.Stats()) last = *s;
    if (last.threads <= threads || Clock::now() >= end) return last;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace e2e
