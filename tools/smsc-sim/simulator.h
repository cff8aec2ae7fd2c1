// An SMPP 3.4 SMSC for development and tests, built on the service's own
// PDU codec.
//
// It listens on a loopback port and serves any number of sessions, one
// thread each, over its lifetime. How it answers binds and submits, what it
// sends on its own and when it drops a session are chosen by Options. Each
// submitted message is printed as one line on standard output,
//   SMS to=<destination> from=<source> text=<text>
// and, unless quiet, every bind outcome and session end ("bind ...",
// "session ended: ...") and, unless brief, every other PDU received or sent
// on its own ("recv ...", "send ..."), so tests can follow the
// conversation. Each session that ends prints a summary of its submits,
// even when quiet:
//   session N ended: <why> submits=S texted=T throttled=R queue_full=Q
//   max_unanswered=M
// Like a real SMSC, it refuses every request but a bind on a session that is
// not bound (before the bind has been answered, or after a refused one) with
// ESME_RINVBNDSTS, and prints "unbound <command> seq=N" for it, even when
// quiet: such a request is a client fault that tests look for.
// Every line is written whole with one write(2).
#ifndef LARKSPUR_TOOLS_SMSC_SIM_SIMULATOR_H_
#define LARKSPUR_TOOLS_SMSC_SIM_SIMULATOR_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/net/net.h"

namespace smscsim {

enum class BindMode { kAccept, kRefuse, kNack, kSilent };
enum class SubmitMode { kOK, kStatus, kSilent, kNack };

struct Options {
  int port = 2775;
  // Credentials to accept; empty accepts any value.
  std::string system_id;
  std::string password;
  BindMode bind = BindMode::kAccept;
  // command_status of a refused bind, or of the generic_nack that answers it.
  std::optional<uint32_t> bind_status;
  // How long a bind waits for its answer, as on a busy SMSC.
  std::chrono::milliseconds bind_delay{0};
  SubmitMode submit = SubmitMode::kOK;
  // command_status of the submit_sm_resp (kStatus) or generic_nack (kNack).
  std::optional<uint32_t> submit_status;
  std::chrono::milliseconds submit_delay{0};
  // PDUs sent after a successful bind, in order: enquire_link, deliver_sm,
  // unbind, and the malformed data_sm, unknown_pdu (command_id 0x1234),
  // short_pdu (command_length 8) and long_pdu (command_length 5000).
  std::vector<std::string> send_after_bind;
  std::chrono::milliseconds send_delay{0};
  // How many enquire_link PDUs of a session are answered; -1 for all.
  int enquire_link_answers = -1;
  // Close a session after its K-th submit_sm (handled as usual); 0: never.
  int drop_after = 0;
  // Per session: submit_sm beyond max_rate a second (a bucket of max_rate
  // tokens refilled at max_rate a second) is answered ESME_RTHROTTLED,
  // beyond window unanswered ones ESME_RMSGQFUL; 0: no limit.
  int max_rate = 0;
  int window = 0;
  // TLS: with tls_cert and tls_key, every session is TLS; with
  // tls_client_ca too, a client certificate signed by it is required.
  std::string tls_cert;
  std::string tls_key;
  std::string tls_client_ca;
  bool quiet = false;
  // Binds, session ends and messages, but not every PDU: what a person
  // watching for codes wants to see.
  bool brief = false;
};

// Parses command-line flags (argv[0] excluded). Fails with a text naming
// the bad flag. *help is set for --help.
errors::Result<Options> ParseFlags(const std::vector<std::string>& args,
                                   bool* help);

// The --help text.
std::string Usage();

class Session;

class Simulator {
 public:
  explicit Simulator(Options options);
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;
  ~Simulator();

  // Listens on 127.0.0.1 and starts accepting.
  errors::Error Start();
  // "127.0.0.1:PORT" once started.
  const std::string& Addr() const { return listener_.Addr(); }
  // Stops accepting, ends every session and joins all threads.
  void Shutdown();

 private:
  void AcceptLoop(std::stop_token st);

  const Options options_;
  net::Listener listener_;
  // With --tls-cert: the TLS side of every session; null: plain TCP.
  std::shared_ptr<const net::Upgrader> tls_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Session>> sessions_;  // guarded by mu_
  int sessions_made_ = 0;                           // acceptor thread only
  std::jthread acceptor_;
};

// Writes line and a line feed to standard output with one write(2).
void Out(const std::string& line);

}  // namespace smscsim

#endif  // LARKSPUR_TOOLS_SMSC_SIM_SIMULATOR_H_
