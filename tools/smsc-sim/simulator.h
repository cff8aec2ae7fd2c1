// An SMPP 3.4 SMSC for development and tests, built on the service's own
// PDU codec.
//
// It listens on a loopback port and serves any number of sessions, one
// thread each, over its lifetime. How it answers binds and submits, what it
// sends on its own and when it drops a session are chosen by Options. Each
// submitted message is printed as one line on standard output,
//   SMS to=<destination> from=<source> text=<text>
// with the text decoded by its data_coding as a phone shows it (line breaks
// as \n, a backslash as \\); each part of a concatenated message is
// "SMS part to=... from=... ref=R part=I/T" (unless brief), and the
// message's line comes once every part has, over whichever session. And,
// unless quiet, every bind outcome and session end ("bind ...",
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
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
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
// How a receipt writes its message's id: as the submit_sm_resp did, as the
// decimal value of that id, or as it zero-padded to 10 characters.
enum class ReceiptIDs { kSame, kDecimal, kPadded };
// Which bound session a receipt goes to: the one that submitted the
// message (any other once it is gone), or any other than it (it, when no
// other is bound).
enum class ReceiptRoute { kSame, kOther };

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
  // Delivery receipts, for each submit_sm answered OK that asks for one
  // (registered_delivery bit 0x01): sent this long after the answer when
  // set; none when unset.
  std::optional<std::chrono::milliseconds> receipts;
  // The final states the receipts report, taken in turn: delivered,
  // expired, deleted, undeliverable, accepted, unknown, rejected, or
  // garbled (a receipt that names neither id nor state).
  std::vector<std::string> receipt_states = {"delivered"};
  // Receipts also carry the receipted_message_id and message_state TLVs.
  bool receipt_tlvs = false;
  // The submit_sm_resp's message_id in upper-case hexadecimal (A001, A002,
  // ...) in place of decimal (1, 2, ...).
  bool hex_message_ids = false;
  ReceiptIDs receipt_ids = ReceiptIDs::kSame;
  ReceiptRoute receipt_route = ReceiptRoute::kSame;
  // Each receipt is sent this many times, as some SMSCs repeat them.
  int receipt_copies = 1;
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
class Reassembly;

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
  friend class Session;
  void AcceptLoop(std::stop_token st);
  // Sends the receipts that are due, each on a session of its route: all
  // those due at once, gathered into one write per session.
  void ReceiptLoop(std::stop_token st);
  // Queues wire, a receipt for a message that session `from` submitted.
  void QueueReceipt(int from, std::string wire, std::string line);
  // The next state of receipt_states, in turn.
  std::string NextReceiptState();

  const Options options_;
  net::Listener listener_;
  // With --tls-cert: the TLS side of every session; null: plain TCP.
  std::shared_ptr<const net::Upgrader> tls_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Session>> sessions_;  // guarded by mu_
  int sessions_made_ = 0;                           // acceptor thread only
  std::unique_ptr<Reassembly> reassembly_;          // shared by every session
  struct DueReceipt {
    std::chrono::steady_clock::time_point due;
    int from = 0;
    std::string wire;
    std::string line;
  };
  std::mutex receipts_mu_;
  std::condition_variable_any receipts_cv_;
  // In the order they fall due: each is due one fixed delay after it was
  // queued, so a new one never goes before those waiting.
  std::deque<DueReceipt> receipts_;  // guarded by receipts_mu_
  uint64_t next_state_ = 0;          // guarded by receipts_mu_
  std::jthread receipter_;
  std::jthread acceptor_;
};

// Writes line and a line feed to standard output with one write(2).
void Out(const std::string& line);

}  // namespace smscsim

#endif  // LARKSPUR_TOOLS_SMSC_SIM_SIMULATOR_H_
