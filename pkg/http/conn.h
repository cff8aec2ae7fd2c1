// Serving one connection: requests are read, handled and answered one
// after another, in order, until either side closes.
//
// A ConnState carries a connection from one request to the next, so that
// its requests may be served by one thread throughout or by whichever
// thread picks the connection up when its next request arrives: the code
// that serves a request is the same either way.
#ifndef LARKSPUR_PKG_HTTP_CONN_H_
#define LARKSPUR_PKG_HTTP_CONN_H_

#include <chrono>
#include <cstddef>
#include <memory>

#include "pkg/http/reply.h"
#include "pkg/http/response.h"
#include "pkg/http/stream.h"

namespace http {

// The time limits of a connection; zero means none. Each is a deadline for
// a whole operation, so a client that trickles bytes does not extend it.
struct ConnLimits {
  // From the first byte of a request (for a connection's first request:
  // from its opening) until the end of its head. A head still incomplete
  // then is answered with 408, or, when not a byte of it came, the
  // connection is closed without a reply.
  std::chrono::milliseconds read_header{0};
  // The same, until the end of the body.
  std::chrono::milliseconds read{0};
  // From the end of a request's head until its reply has been written,
  // the handler's work included; a reply still unwritten closes the
  // connection.
  std::chrono::milliseconds write{0};
  // From the opening, or the end of a reply, until the first byte of the
  // next request; then the connection is closed without a reply.
  std::chrono::milliseconds idle{0};

  bool any() const {
    return read_header.count() > 0 || read.count() > 0 || write.count() > 0 ||
           idle.count() > 0;
  }
};

// One connection between its requests. Not thread-safe: one thread at a
// time serves it.
class ConnState {
 public:
  // `opened` is when the connection was accepted.
  ConnState(net::Stream& stream, ConnLimits limits,
            net::Clock::time_point opened = net::Clock::now());
  ~ConnState();
  ConnState(const ConnState&) = delete;
  ConnState& operator=(const ConnState&) = delete;

  // Serves the next request: waits for it, parses it, calls handler and
  // writes the reply. Returns whether the connection stays open for
  // another request; false when the client closed it, a reply required
  // closing it, a time limit passed, or a request could not be parsed
  // (which is answered with a plain-text error reply). The caller closes
  // the stream after false.
  bool ServeNext(const Handler& handler);

  // Bytes of the next request already read, so that serving it needs no
  // wait.
  bool HasBufferedInput() const { return !reader_.buffered().empty(); }
  // When waiting for the next request's first byte must end; none without
  // a limit.
  net::Deadline NextRequestDeadline() const;
  // Frees what the connection holds only while a request is served (the
  // read buffer, the request and reply records); they are made again for
  // the next request. Call only when nothing is buffered.
  void Release();

 private:
  struct Exchange;  // the records of the request being served

  net::Stream& stream_;
  BufferedReader reader_;
  const ConnLimits limits_;
  net::Clock::time_point idle_since_;  // opening, or end of the last reply
  bool first_ = true;                  // no request served yet
  bool after_post_ = false;
  std::unique_ptr<Exchange> exchange_;
};

// Serves the connection behind stream with handler until ServeNext
// returns false. The caller closes the stream afterwards.
//
// Also used directly by tests and fuzzers with a stream in memory.
void ServeConn(net::Stream& stream, const Handler& handler,
               ConnLimits limits = {});

}  // namespace http

#endif  // LARKSPUR_PKG_HTTP_CONN_H_
