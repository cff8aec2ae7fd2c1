#include "pkg/tls/tls.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace tls {
namespace {

using errors::Error;
using errors::Result;

// The reason of the first queued OpenSSL error, taking the queue; for a
// failed verification, the verification's own cause after it.
std::string Reason(const ssl_st* ssl) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "tls: handshake failed";
  if (ssl != nullptr && ERR_GET_LIB(e) == ERR_LIB_SSL &&
      ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    long v = SSL_get_verify_result(ssl);
    return std::string("tls: certificate verify failed: ") +
           X509_verify_cert_error_string(v);
  }
  const char* text = ERR_reason_error_string(e);
  if (text != nullptr) return std::string("tls: ") + text;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string("tls: ") + buf;
}

// A file that OpenSSL reads: first whether it can be opened at all, for
// the system's own words.
Error Readable(const char* key, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(std::string(key) + " " + path, errno);
  ::close(fd);
  return {};
}

Error LoadFailure(const char* key, const std::string& path) {
  std::string why = Reason(nullptr);
  return Error::New(std::string(key) + " " + path + ": " +
                    why.substr(std::string_view("tls: ").size()));
}

Error UseCertificate(ssl_ctx_st* ctx, const std::string& cert,
                     const std::string& key) {
  if (Error e = Readable("cert_file", cert); !e.ok()) return e;
  if (Error e = Readable("key_file", key); !e.ok()) return e;
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1)
    return LoadFailure("cert_file", cert);
  const Error mismatch =
      Error::New("key_file " + key + ": does not match cert_file " + cert);
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    unsigned long e = ERR_peek_error();
    if (ERR_GET_LIB(e) == ERR_LIB_X509 &&
        ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return mismatch;
    }
    return LoadFailure("key_file", key);
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return mismatch;
  }
  return {};
}

Error LoadCA(ssl_ctx_st* ctx, const char* key, const std::string& path) {
  if (Error e = Readable(key, path); !e.ok()) return e;
  if (SSL_CTX_load_verify_locations(ctx, path.c_str(), nullptr) != 1)
    return LoadFailure(key, path);
  return {};
}

// Settings both sides share: TLS 1.2 or later, no renegotiation, buffers
// given back while a connection is idle.
ssl_ctx_st* NewContext(const SSL_METHOD* method) {
  KeepStateAtExit();
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

struct CtxFree {
  void operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }
};

// Chooses http/1.1 when the client offers it; otherwise none.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen,
               const unsigned char* in, unsigned int inlen, void*) {
  static const unsigned char kHttp11[] = "\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kHttp11, sizeof kHttp11 - 1, in,
                            inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

Result<ssl_ctx_st*> NewServerContext(const ServerFiles& files) {
  std::unique_ptr<ssl_ctx_st, CtxFree> ctx(NewContext(TLS_server_method()));
  if (!ctx) return Error::New(Reason(nullptr));
  if (Error e = UseCertificate(ctx.get(), files.cert_file, files.key_file);
      !e.ok())
    return e;
  if (!files.client_ca_file.empty()) {
    if (Error e = LoadCA(ctx.get(), "client_ca_file", files.client_ca_file);
        !e.ok())
      return e;
    STACK_OF(X509_NAME)* names =
        SSL_load_client_CA_file(files.client_ca_file.c_str());
    if (names != nullptr) SSL_CTX_set_client_CA_list(ctx.get(), names);
    SSL_CTX_set_verify(
        ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  SSL_CTX_set_alpn_select_cb(ctx.get(), SelectAlpn, nullptr);
  ERR_clear_error();
  return ctx.release();
}

// What ReloadIfChanged compares: each file's inode, size and modification
// time ("-" for a file that is not there).
std::string Stamp(const ServerFiles& files) {
  std::string out;
  for (const std::string* path :
       {&files.cert_file, &files.key_file, &files.client_ca_file}) {
    struct stat st {};
    if (path->empty() || ::stat(path->c_str(), &st) != 0) {
      out += "-;";
      continue;
    }
    out += std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + ";";
  }
  return out;
}

// A new TLS state on ctx with memory buffers both ways.
ssl_st* NewSSL(ssl_ctx_st* ctx) {
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return nullptr;
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (rbio == nullptr || wbio == nullptr) {
    BIO_free(rbio);
    BIO_free(wbio);
    SSL_free(ssl);
    return nullptr;
  }
  // An empty input buffer means "wait for more", not the end.
  BIO_set_mem_eof_return(rbio, -1);
  SSL_set_bio(ssl, rbio, wbio);
  return ssl;
}

Result<std::unique_ptr<net::Stream>> Open(std::unique_ptr<net::Conn> conn,
                                          ssl_st* ssl, net::Deadline deadline) {
  if (ssl == nullptr) {
    conn->Close();
    return Error::New(Reason(nullptr));
  }
  auto stream = std::make_unique<Stream>(std::move(conn), ssl);
  if (Error e = stream->Handshake(deadline); !e.ok()) {
    stream->Close();
    return e;
  }
  return std::unique_ptr<net::Stream>(std::move(stream));
}

}  // namespace

void KeepStateAtExit() {
  static const bool kept =
      OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)kept;
}

// ---- ClientContext

Result<std::shared_ptr<const ClientContext>> ClientContext::New(
    const ClientFiles& files) {
  std::unique_ptr<ssl_ctx_st, CtxFree> ctx(NewContext(TLS_client_method()));
  if (!ctx) return Error::New(Reason(nullptr));
  if (files.ca_file.empty()) {
    SSL_CTX_set_default_verify_paths(ctx.get());
  } else if (Error e = LoadCA(ctx.get(), "ca_file", files.ca_file); !e.ok()) {
    return e;
  }
  if (!files.cert_file.empty() || !files.key_file.empty()) {
    if (Error e = UseCertificate(ctx.get(), files.cert_file, files.key_file);
        !e.ok())
      return e;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  ERR_clear_error();
  return std::shared_ptr<const ClientContext>(
      new ClientContext(ctx.release(), files.server_name));
}

ClientContext::~ClientContext() { SSL_CTX_free(ctx_); }

Result<std::unique_ptr<net::Stream>> ClientContext::Upgrade(
    std::unique_ptr<net::Conn> conn, std::string_view host,
    net::Deadline deadline) const {
  std::string name = server_name_.empty() ? std::string(host) : server_name_;
  if (name.empty()) {
    conn->Close();
    return Error::New("tls: no server name to check: the address has no host");
  }
  SSL* ssl = NewSSL(ctx_);
  if (ssl != nullptr) {
    SSL_set_connect_state(ssl);
    if (net::IsIPAddress(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, name.c_str());
      SSL_set1_host(ssl, name.c_str());
    }
  }
  return Open(std::move(conn), ssl, deadline);
}

// ---- ServerContext

Result<std::shared_ptr<ServerContext>> ServerContext::New(
    const ServerFiles& files) {
  std::string stamp = Stamp(files);
  Result<ssl_ctx_st*> ctx = NewServerContext(files);
  if (!ctx.ok()) return ctx.error();
  std::shared_ptr<ServerContext> server(new ServerContext(files));
  server->ctx_.reset(*ctx, CtxFree());
  server->stamp_ = std::move(stamp);
  return server;
}

ServerContext::~ServerContext() = default;

std::shared_ptr<ssl_ctx_st> ServerContext::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ctx_;
}

Error ServerContext::ReloadIfChanged(bool* reloaded) {
  if (reloaded != nullptr) *reloaded = false;
  std::string stamp = Stamp(files_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stamp == stamp_) return {};
    stamp_ = stamp;
  }
  Result<ssl_ctx_st*> ctx = NewServerContext(files_);
  if (!ctx.ok()) return ctx.error();
  std::lock_guard<std::mutex> lock(mu_);
  ctx_.reset(*ctx, CtxFree());
  if (reloaded != nullptr) *reloaded = true;
  return {};
}

std::unique_ptr<net::Stream> ClientContext::Accepted(
    std::unique_ptr<net::Conn> conn) const {
  auto stream = std::make_unique<Stream>(std::move(conn), NewSSL(ctx_));
  stream->Close();
  return stream;
}

std::unique_ptr<net::Stream> ServerContext::Accepted(
    std::unique_ptr<net::Conn> conn) const {
  std::shared_ptr<ssl_ctx_st> ctx = Current();
  SSL* ssl = NewSSL(ctx.get());
  if (ssl != nullptr) SSL_set_accept_state(ssl);
  return std::make_unique<Stream>(std::move(conn), ssl);
}

Result<std::unique_ptr<net::Stream>> ServerContext::Upgrade(
    std::unique_ptr<net::Conn> conn, std::string_view,
    net::Deadline deadline) const {
  // The state holds its own reference to the context: a reload that swaps
  // the context leaves this connection as it is.
  std::shared_ptr<ssl_ctx_st> ctx = Current();
  SSL* ssl = NewSSL(ctx.get());
  if (ssl != nullptr) SSL_set_accept_state(ssl);
  return Open(std::move(conn), ssl, deadline);
}

// ---- Stream

Stream::Stream(std::unique_ptr<net::Conn> conn, ssl_st* ssl)
    : conn_(std::move(conn)),
      ssl_(ssl),
      rbio_(ssl != nullptr ? SSL_get_rbio(ssl) : nullptr),
      wbio_(ssl != nullptr ? SSL_get_wbio(ssl) : nullptr) {}

Stream::~Stream() { Close(); }

std::string Stream::TakeOut() {
  std::string out;
  if (ssl_ == nullptr) return out;
  size_t pending = BIO_ctrl_pending(wbio_);
  if (pending == 0) return out;
  out.resize(pending);
  int got = BIO_read(wbio_, out.data(), static_cast<int>(pending));
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

Error Stream::FlushOut(net::Deadline deadline) {
  std::string out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    out = TakeOut();
  }
  if (out.empty()) return {};
  return conn_->Write(out, deadline);
}

Error Stream::Fill(net::Deadline deadline) {
  // A whole record at most; on the stack, so that an idle stream holds no
  // buffer of its own.
  char buf[16 * 1024 + 512];
  Result<size_t> got = conn_->Read(buf, sizeof buf, deadline);
  if (!got.ok()) return got.error();
  std::lock_guard<std::mutex> lock(mu_);
  if (ssl_ == nullptr)
    return errors::Error::New(errors::Kind::kClosed,
                              "use of closed connection");
  BIO_write(rbio_, buf, static_cast<int>(*got));
  return {};
}

Error Stream::Handshake(net::Deadline deadline) {
  if (handshaken_.load(std::memory_order_acquire)) return handshake_err_;
  std::lock_guard<std::mutex> once(handshake_mu_);
  if (!handshaken_.load(std::memory_order_relaxed)) {
    handshake_err_ = RunHandshake(deadline);
    handshaken_.store(true, std::memory_order_release);
  }
  return handshake_err_;
}

Error Stream::RunHandshake(net::Deadline deadline) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ssl_ == nullptr)
      return Error::New(errors::Kind::kClosed, "use of closed connection");
  }
  for (;;) {
    int rc = 0;
    int err = 0;
    std::string why;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ERR_clear_error();
      rc = SSL_do_handshake(ssl_);
      if (rc != 1) {
        err = SSL_get_error(ssl_, rc);
        if (err != SSL_ERROR_WANT_READ) why = Reason(ssl_);
      }
    }
    // Out goes what the handshake queued, an alert about a failure too.
    Error flushed;
    {
      std::lock_guard<runtime::Mutex> lock(write_mu_);
      flushed = FlushOut(deadline);
    }
    if (!why.empty()) return Error::New(why);
    if (!flushed.ok())
      return Error::Wrap("tls: handshake: " + flushed.text(), flushed);
    if (rc == 1) return {};
    if (Error e = Fill(deadline); !e.ok())
      return Error::Wrap("tls: handshake: " + e.text(), e);
  }
}

Result<size_t> Stream::Read(void* buf, size_t n, net::Deadline deadline) {
  if (Error e = Handshake(deadline); !e.ok()) return e;
  int want = static_cast<int>(std::min<size_t>(n, INT_MAX));
  for (;;) {
    int rc = 0;
    int err = 0;
    bool out = false;
    std::string why;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (ssl_ == nullptr)
        return Error::New(errors::Kind::kClosed, "use of closed connection");
      ERR_clear_error();
      rc = SSL_read(ssl_, buf, want);
      if (rc <= 0) {
        err = SSL_get_error(ssl_, rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_ZERO_RETURN)
          why = Reason(ssl_);
      }
      out = BIO_ctrl_pending(wbio_) > 0;
    }
    if (out) {
      // Reading queued a reply of the protocol's own (a key update).
      std::lock_guard<runtime::Mutex> lock(write_mu_);
      if (Error e = FlushOut(deadline); !e.ok() && rc <= 0) return e;
    }
    if (rc > 0) return static_cast<size_t>(rc);
    if (err == SSL_ERROR_ZERO_RETURN) return errors::EndOfStream();
    if (!why.empty()) return Error::New(why);
    if (Error e = Fill(deadline); !e.ok()) return e;
  }
}

Error Stream::Write(std::string_view data, net::Deadline deadline) {
  if (Error e = Handshake(deadline); !e.ok()) return e;
  std::lock_guard<runtime::Mutex> order(write_mu_);
  std::string out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ssl_ == nullptr)
      return Error::New(errors::Kind::kClosed, "use of closed connection");
    while (!data.empty()) {
      int piece = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
      ERR_clear_error();
      // The output buffer is memory: a write takes everything at once.
      int rc = SSL_write(ssl_, data.data(), piece);
      if (rc <= 0) return Error::New(Reason(ssl_));
      data.remove_prefix(static_cast<size_t>(rc));
    }
    // Taken now, so that a reader never finds this write's records queued
    // and waits for this thread to send them.
    out = TakeOut();
  }
  return conn_->Write(out, deadline);
}

Error Stream::WaitReadable(net::Deadline deadline) {
  // Before the handshake: whether the client's first bytes are there (or
  // the handshake's failure, which a Read reports).
  if (handshaken_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(mu_);
    if (ssl_ == nullptr)
      return Error::New(errors::Kind::kClosed, "use of closed connection");
    if (SSL_pending(ssl_) > 0) return {};
    if (BIO_ctrl_pending(rbio_) > 0) {
      // Bytes read but not yet decrypted: whether they make a record.
      char c;
      ERR_clear_error();
      int rc = SSL_peek(ssl_, &c, 1);
      if (rc > 0 || SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        return {};  // bytes, the end, or an error a Read reports
      }
    }
  }
  return conn_->WaitReadable(deadline);
}

Error Stream::WaitWritable(net::Deadline deadline) {
  return conn_->WaitWritable(deadline);
}

Error Stream::CloseWrite() {
  std::lock_guard<runtime::Mutex> order(write_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
  }
  // close_notify is a few bytes: sent if the socket takes them now.
  FlushOut(net::Clock::now());
  return conn_->CloseWrite();
}

void Stream::Shutdown() { conn_->Shutdown(); }

Error Stream::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
      ssl_ = nullptr;
      rbio_ = wbio_ = nullptr;
    }
  }
  return conn_->Close();
}

std::string Stream::Alpn() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (ssl_ == nullptr) return "";
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl_, &data, &len);
  return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace tls
