// A scripted SMSC inside the test process: listens on a free loopback port
// and runs a test-supplied script for each accepted connection on a thread
// of its own, with the codec's reader and writer on raw bytes. For checks
// of what exactly the session sends and in which order.
#ifndef LARKSPUR_TESTS_INTERNAL_INFRASTRUCTURE_FAKE_SMSC_H_
#define LARKSPUR_TESTS_INTERNAL_INFRASTRUCTURE_FAKE_SMSC_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/infrastructure/pdu.h"
#include "internal/infrastructure/pdu_reader.h"
#include "pkg/net/net.h"

namespace simtest {

class FakeConn {
 public:
  explicit FakeConn(net::Conn conn)
      : conn_(std::move(conn)),
        reader_([this](char* buf, size_t n, smpp::PDUReader::Deadline d) {
          return conn_.Read(buf, n, d);
        }) {}

  // Reads one PDU, waiting at most timeout.
  errors::Result<smpp::PDU> Read(
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return reader_.Read(net::After(timeout));
  }
  void Write(const smpp::PDU& p) { Write(p.Encode()); }
  void Write(const std::string& wire) {
    std::lock_guard l(write_mu_);
    conn_.Write(wire);
  }
  // Answers a bind with bind_transceiver_resp of the given status.
  void AnswerBind(const smpp::PDU& bind, uint32_t status = 0) {
    smpp::PDU r = smpp::PDU::NewResponse(smpp::kBindTransceiverResp,
                                         bind.sequence_number());
    r.set_command_status(status);
    r.Set(smpp::Field::kSystemID, std::string("fake"));
    Write(r);
  }
  void Shutdown() { conn_.Shutdown(); }
  net::Conn& conn() { return conn_; }

 private:
  net::Conn conn_;
  smpp::PDUReader reader_;
  std::mutex write_mu_;
};

class FakeSMSC {
 public:
  using Script = std::function<void(FakeConn&, int index)>;

  // Listens on 127.0.0.1:port (0: a free one) and runs script for each
  // connection, numbered from 0; the connection is shut down when the
  // script returns.
  explicit FakeSMSC(Script script, int port = 0) : script_(std::move(script)) {
    auto l = net::Listener::Listen("127.0.0.1:" + std::to_string(port));
    if (!l.ok()) return;
    listener_ = std::move(*l);
    acceptor_ = std::jthread([this](std::stop_token st) {
      for (int i = 0; !st.stop_requested(); ++i) {
        errors::Result<net::Conn> c = listener_.Accept();
        if (!c.ok()) return;
        accepted_++;
        auto fc = std::make_shared<FakeConn>(std::move(*c));
        std::lock_guard lock(mu_);
        conns_.push_back(fc);
        threads_.emplace_back([this, fc, i] {
          script_(*fc, i);
          fc->Shutdown();  // the script is over: the SMSC hangs up
        });
      }
    });
  }
  FakeSMSC(const FakeSMSC&) = delete;
  FakeSMSC& operator=(const FakeSMSC&) = delete;
  ~FakeSMSC() { Close(); }

  bool ok() const { return listener_.fd() >= 0; }
  const std::string& addr() const { return listener_.Addr(); }
  int accepted() const { return accepted_.load(); }

  // Stops accepting (the port then refuses connections), ends every
  // connection and joins the scripts.
  void Close() {
    if (acceptor_.joinable()) {
      acceptor_.request_stop();
      listener_.Shutdown();
      acceptor_.join();
      listener_.Close();
    }
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) c->Shutdown();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  Script script_;
  net::Listener listener_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeConn>> conns_;  // guarded by mu_
  std::vector<std::thread> threads_;              // guarded by mu_
  std::jthread acceptor_;
};

}  // namespace simtest

#endif  // LARKSPUR_TESTS_INTERNAL_INFRASTRUCTURE_FAKE_SMSC_H_
