// TLS over a connected TCP stream, on OpenSSL: the client side that the
// Redis and SMPP clients dial with, and the server side that the HTTP
// listeners accept with.
//
// A ClientContext is a net::Upgrader for net::Dialer: TLS 1.2 or later, the
// server's chain verified against ca_file (or the system's default store)
// and its name always checked: server_name when set, otherwise the host of
// the address dialled; a name that is an IP address is matched against the
// certificate's IP entries and sent without SNI. A client certificate is
// offered when cert_file and key_file are set. There is no way to turn the
// checks off: a private CA goes in ca_file.
//
// A ServerContext is a net::Upgrader for an accepting server: TLS 1.2 or
// later with ALPN "http/1.1", and with client_ca_file a client certificate
// signed by it required. ReloadIfChanged reads the files again when they
// have changed; connections already open keep the pair they started with.
//
// Failures read "tls: " and the reason, with a failed verification's own
// cause after it ("tls: certificate verify failed: certificate has
// expired", "tls: certificate verify failed: hostname mismatch"); an alert
// from the peer is its name ("tls: tlsv13 alert certificate required").
// Transport failures are the TCP stream's own, after "tls: handshake: "
// during the handshake.
//
// Thread safety: contexts are shared by every thread; Stream follows
// net::Stream's rules (one reader and one writer at a time, Shutdown from
// anywhere), with its own lock around the TLS state.
#ifndef LARKSPUR_PKG_TLS_TLS_H_
#define LARKSPUR_PKG_TLS_TLS_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/net/net.h"
#include "pkg/runtime/sync.h"

// OpenSSL's types, declared here so that users need not include it.
struct ssl_st;
struct ssl_ctx_st;
struct bio_st;

namespace tls {

// A client's files and the name it checks; every member may be empty.
struct ClientFiles {
  std::string ca_file;    // trust anchors; empty: the system's store
  std::string cert_file;  // client certificate, with key_file
  std::string key_file;
  std::string server_name;  // SNI and the name checked; empty: the host
};

// A listener's files: cert_file and key_file are needed.
struct ServerFiles {
  std::string cert_file;
  std::string key_file;
  std::string client_ca_file;  // empty: no client certificate asked for
};

class ClientContext : public net::Upgrader {
 public:
  // Loads the files. Fails with "<key> <path>: <reason>" for a file that
  // cannot be loaded ("ca_file /x.pem: no such file or directory"), and
  // "key_file <path>: does not match cert_file <path>".
  static errors::Result<std::shared_ptr<const ClientContext>> New(
      const ClientFiles& files);
  ~ClientContext() override;

  // The handshake as a client of host (or server_name), bound by deadline.
  errors::Result<std::unique_ptr<net::Stream>> Upgrade(
      std::unique_ptr<net::Conn> conn, std::string_view host,
      net::Deadline deadline) const override;
  // A client is never on the accepting side: the stream fails every
  // operation.
  std::unique_ptr<net::Stream> Accepted(
      std::unique_ptr<net::Conn> conn) const override;

 private:
  ClientContext(ssl_ctx_st* ctx, std::string server_name)
      : ctx_(ctx), server_name_(std::move(server_name)) {}
  ssl_ctx_st* ctx_;
  std::string server_name_;
};

class ServerContext : public net::Upgrader {
 public:
  // Loads the files; failures as ClientContext::New's.
  static errors::Result<std::shared_ptr<ServerContext>> New(
      const ServerFiles& files);
  ~ServerContext() override;

  // The handshake as the server (host is unused), bound by deadline.
  errors::Result<std::unique_ptr<net::Stream>> Upgrade(
      std::unique_ptr<net::Conn> conn, std::string_view host,
      net::Deadline deadline) const override;
  // The handshake as the server, run by the stream's first Read or Write
  // (WaitReadable waits for the client's first bytes).
  std::unique_ptr<net::Stream> Accepted(
      std::unique_ptr<net::Conn> conn) const override;

  // When any of the files has changed since it was last read (its
  // modification time, size or inode), reads them again: on success later
  // handshakes use the new pair and *reloaded (when given) is set; on
  // failure the old pair stays and the error says why (once per change).
  errors::Error ReloadIfChanged(bool* reloaded = nullptr);

 private:
  explicit ServerContext(ServerFiles files) : files_(std::move(files)) {}
  std::shared_ptr<ssl_ctx_st> Current() const;

  const ServerFiles files_;
  mutable std::mutex mu_;
  std::shared_ptr<ssl_ctx_st> ctx_;  // guarded by mu_
  std::string stamp_;                // the files' state when last read
};

// A TLS connection over a TCP connection, once its handshake is done.
// Records are read from and written to the TCP stream through memory
// buffers, so that deadlines and transport errors are the TCP stream's.
class Stream : public net::Stream {
 public:
  Stream(std::unique_ptr<net::Conn> conn, ssl_st* ssl);
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Runs the handshake over the stream; on failure the caller closes it.
  // Later calls return the first one's outcome. Read and Write run it
  // first when it has not run yet.
  errors::Error Handshake(net::Deadline deadline);

  errors::Result<size_t> Read(void* buf, size_t n,
                              net::Deadline deadline) override;
  errors::Error Write(std::string_view data, net::Deadline deadline) override;
  // Ready also when decrypted bytes wait in the stream, which the
  // descriptor does not show.
  errors::Error WaitReadable(net::Deadline deadline) override;
  errors::Error WaitWritable(net::Deadline deadline) override;
  // Sends close_notify, then closes the TCP sending side.
  errors::Error CloseWrite() override;
  void Shutdown() override;
  errors::Error Close() override;
  const std::string& LocalAddr() const override { return conn_->LocalAddr(); }
  const std::string& RemoteAddr() const override { return conn_->RemoteAddr(); }
  int fd() const override { return conn_->fd(); }

  // The protocol chosen by ALPN; empty when none was.
  std::string Alpn() const;

 private:
  // What the TLS state has queued to send, taken; the caller holds mu_.
  std::string TakeOut();
  // Writes out what the TLS state has queued; the caller holds write_mu_.
  errors::Error FlushOut(net::Deadline deadline);
  // Reads once from the TCP stream into the TLS state.
  errors::Error Fill(net::Deadline deadline);
  errors::Error RunHandshake(net::Deadline deadline);

  // Whether the handshake has run, and its outcome.
  std::mutex handshake_mu_;  // before write_mu_ and mu_
  std::atomic<bool> handshaken_{false};
  errors::Error handshake_err_;  // written once, before handshaken_

  std::unique_ptr<net::Conn> conn_;
  mutable std::mutex mu_;  // ssl_ and its buffers
  // The order of bytes on the wire; before mu_. Held across a socket
  // write, so the runtime's: a reader on a user-space thread that must send
  // (a key update) parks while a writer of the same loop holds it.
  runtime::Mutex write_mu_;
  ssl_st* ssl_;   // null after Close
  bio_st* rbio_;  // owned by ssl_
  bio_st* wbio_;
};

// Tells OpenSSL, before its first use, to leave its global state alone at
// process exit instead of freeing it from an exit handler. A thread that
// serves a connection is detached and may still be ending, freeing its own
// OpenSSL state, while the process exits: with the handler it would take
// locks the handler has destroyed. Called by both contexts' New; whatever
// else uses OpenSSL first in a process (a test's certificates) calls it too.
void KeepStateAtExit();

}  // namespace tls

#endif  // LARKSPUR_PKG_TLS_TLS_H_
