#include "pkg/redis/client.h"

#include <string>
#include <utility>
#include <vector>

#include "pkg/net/net.h"

namespace redis {
namespace {

using errors::Error;
using errors::Result;

Options Normalized(Options options) {
  if (options.addr.empty()) options.addr = "localhost:6379";
  if (options.pool_size < 1) options.pool_size = 1;
  return options;
}

PoolOptions PoolOptionsFor(const Options& o) {
  return PoolOptions{o.pool_size, o.pool_timeout, o.idle_timeout,
                     o.idle_check_frequency, o.probe_interval};
}

}  // namespace

Client::Client(Options options)
    : options_(Normalized(std::move(options))),
      pool_(PoolOptionsFor(options_), [this] { return Dial(); }) {}

std::shared_ptr<Client> NewClient(Options options) {
  return std::make_shared<Client>(std::move(options));
}

Result<std::unique_ptr<Conn>> Client::Dial() const {
  auto conn = net::Conn::Dial(options_.addr, options_.dial_timeout);
  if (!conn.ok()) return conn.error();
  if (Error e = conn->SetNoDelay(true); !e.ok()) return e;
  if (Error e = conn->SetKeepAlive(options_.keep_alive, options_.keep_alive);
      !e.ok()) {
    return e;
  }
  return std::make_unique<Conn>(std::move(*conn));
}

Error Client::Initialize(Conn& conn) const {
  std::string db = std::to_string(options_.db);
  int queued = 0;
  std::string& buf = conn.WriteBuffer();
  if (!options_.password.empty()) {
    std::string_view auth[] = {"auth", options_.password};
    AppendCommand(&buf, auth);
    ++queued;
  }
  if (options_.db > 0) {
    std::string_view select[] = {"select", db};
    AppendCommand(&buf, select);
    ++queued;
  }
  if (queued == 0) return {};

  // The reported error is the first failed command's, in queue order; an
  // error reply does not stop reading the next reply, a broken one does.
  Error first;
  if (Error e = conn.Flush(options_.write_timeout); !e.ok()) {
    first = e;
  } else {
    for (int i = 0; i < queued; ++i) {
      Reply reply = SingleValue(conn.ReadReply(options_.read_timeout));
      if (reply.type == ReplyType::kValue) continue;
      if (first.ok()) first = reply.err;
      if (reply.type == ReplyType::kBroken) break;
    }
  }
  // A network error names the operation and addresses around its cause;
  // the command that wanted the connection reports the cause alone.
  return first.ok() ? first : first.Inner();
}

Result<std::string> Client::Do(std::span<const std::string_view> args) {
  auto got = pool_.Get();
  if (!got.ok()) return got.error();
  std::unique_ptr<Conn> conn = std::move(*got);

  if (!conn->initialized()) {
    if (Error e = Initialize(*conn); !e.ok()) {
      pool_.Remove(std::move(conn));
      return e;
    }
    conn->set_initialized();
  }

  AppendCommand(&conn->WriteBuffer(), args);
  if (Error e = conn->Flush(options_.write_timeout); !e.ok()) {
    pool_.Remove(std::move(conn));
    return e;
  }
  Reply reply = SingleValue(conn->ReadReply(options_.read_timeout));
  bool keep = reply.type == ReplyType::kValue ||
              reply.type == ReplyType::kNil ||
              (reply.type == ReplyType::kErrorReply &&
               !reply.err.text().starts_with("READONLY "));
  if (keep) {
    pool_.Put(std::move(conn));
  } else {
    pool_.Remove(std::move(conn));
  }
  if (reply.type != ReplyType::kValue) return reply.err;
  return std::move(reply.value);
}

Error Client::Set(std::string_view key, std::string_view value,
                  std::chrono::seconds ttl) {
  std::string seconds = std::to_string(ttl.count());
  auto reply = Do({"set", key, value, "ex", seconds});
  return reply.ok() ? Error() : reply.error();
}

}  // namespace redis
