#include "pkg/redis/client.h"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "pkg/net/net.h"
#include "pkg/redis/cluster.h"
#include "pkg/redis/sentinel.h"

namespace redis {
namespace {

using errors::Error;
using errors::Result;

Options Normalized(Options options) {
  if (options.addr.empty()) options.addr = "localhost:6379";
  if (options.pool_size < 1) options.pool_size = 1;
  if (options.pipeline_connections < 1) options.pipeline_connections = 1;
  return options;
}

PoolOptions PoolOptionsFor(const Options& o) {
  // A pipeline's lanes hold one slot each for as long as they keep their
  // connection.
  int size = o.pipeline ? o.pipeline_connections : o.pool_size;
  return PoolOptions{size, o.pool_timeout, o.idle_timeout,
                     o.idle_check_frequency, o.probe_interval};
}

PipelineOptions PipelineOptionsFor(const Options& o) {
  return PipelineOptions{o.pipeline_connections, o.write_timeout,
                         o.read_timeout,         o.pool_timeout,
                         o.idle_timeout,         o.idle_check_frequency};
}

}  // namespace

Options NodeOptions(Options options, std::string addr) {
  options.addr = std::move(addr);
  options.cluster.clear();
  options.sentinels.clear();
  options.sentinel_master.clear();
  options.wait_replicas = 0;
  options.on_command = nullptr;  // observed by the routed client
  return options;
}

std::vector<Reply> FailedReplies(size_t n, const Error& err) {
  std::vector<Reply> replies(n);
  for (Reply& r : replies) {
    r.type = ReplyType::kBroken;
    r.err = err;
  }
  return replies;
}

Client::Client(Options options)
    : options_(Normalized(std::move(options))),
      pool_(PoolOptionsFor(options_), [this] { return Dial(); }) {
  if (!options_.cluster.empty()) {
    router_ = NewClusterRouter(options_);
  } else if (!options_.sentinels.empty()) {
    router_ = NewSentinelRouter(options_);
  } else if (options_.pipeline) {
    pipeline_ = std::make_unique<Pipeline>(
        PipelineOptionsFor(options_), pool_,
        [this](Conn& conn) { return Initialize(conn); });
  }
}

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

std::vector<Reply> Client::Exchange(std::span<const Command> cmds,
                                    bool arrays) {
  if (!options_.on_command) return Run(cmds, arrays);
  const auto start = std::chrono::steady_clock::now();
  std::vector<Reply> replies = Run(cmds, arrays);
  const auto took = std::chrono::steady_clock::now() - start;
  for (size_t i = 0; i < cmds.size(); ++i) {
    CommandResult result = CommandResult::kFailed;
    switch (replies[i].type) {
      case ReplyType::kValue:
      case ReplyType::kArray:
        result = CommandResult::kOK;
        break;
      case ReplyType::kNil:
        result = CommandResult::kNil;
        break;
      case ReplyType::kErrorReply:
        result = CommandResult::kErrorReply;
        break;
      case ReplyType::kBroken:
        break;
    }
    options_.on_command(cmds[i].empty() ? std::string_view() : cmds[i][0],
                        result, took);
  }
  return replies;
}

std::vector<Reply> Client::Run(std::span<const Command> cmds, bool arrays) {
  if (router_) return router_->Exchange(cmds, arrays);
  // The pipeline takes single values only; arrays are asked of pooled
  // clients (a sentinel's, a role check's).
  if (pipeline_) return pipeline_->Exchange(cmds);
  auto got = pool_.Get();
  if (!got.ok()) return FailedReplies(cmds.size(), got.error());
  std::unique_ptr<Conn> conn = std::move(*got);

  if (!conn->initialized()) {
    if (Error e = Initialize(*conn); !e.ok()) {
      pool_.Remove(std::move(conn));
      return FailedReplies(cmds.size(), e);
    }
    conn->set_initialized();
  }

  for (const Command& cmd : cmds) AppendCommand(&conn->WriteBuffer(), cmd);
  if (Error e = conn->Flush(options_.write_timeout); !e.ok()) {
    pool_.Remove(std::move(conn));
    return FailedReplies(cmds.size(), e);
  }
  std::vector<Reply> replies(cmds.size());
  bool keep = true;
  for (size_t i = 0; i < replies.size(); ++i) {
    replies[i] = conn->ReadReply(options_.read_timeout);
    if (!arrays) replies[i] = SingleValue(std::move(replies[i]));
    if (replies[i].type == ReplyType::kBroken) {
      // The rest cannot be read: they fail with the same error.
      keep = false;
      for (size_t j = i + 1; j < replies.size(); ++j) {
        replies[j].type = ReplyType::kBroken;
        replies[j].err = replies[i].err;
      }
      break;
    }
    if (replies[i].type == ReplyType::kErrorReply &&
        replies[i].err.ReplyPrefix() == "READONLY") {
      keep = false;
    }
  }
  if (keep) {
    pool_.Put(std::move(conn));
  } else {
    pool_.Remove(std::move(conn));
  }
  return replies;
}

Result<std::string> Client::Do(std::span<const std::string_view> args) {
  Command cmd(args.begin(), args.end());
  std::vector<Reply> replies = Exchange(std::span(&cmd, 1));
  Reply& reply = replies[0];
  if (reply.type != ReplyType::kValue) return reply.err;
  return std::move(reply.value);
}

Result<std::string> Client::Ping() {
  if (!router_) return Do({"ping"});
  if (Error e = router_->Ping(); !e.ok()) return e;
  return std::string("PONG");
}

Error Client::Close() {
  // The pool shuts down the connections in use, the pipeline's included,
  // so that their commands in flight fail; then the pipeline fails what it
  // has not written yet.
  Error err = pool_.Close();
  if (pipeline_) pipeline_->Close();
  if (!router_) return err;
  // The routed client's own pool was never used: its result is that of the
  // nodes' clients, "redis: client is closed" the second time.
  Error nodes = router_->Close();
  return err.ok() ? nodes : err;
}

Replicated Client::DoReplicated(std::span<const std::string_view> args) {
  if (options_.wait_replicas <= 0) return Replicated{Do(args), Error()};
  std::string replicas = std::to_string(options_.wait_replicas);
  std::string timeout = std::to_string(options_.wait_timeout.count());
  Command cmds[] = {Command(args.begin(), args.end()),
                    {"wait", replicas, timeout}};
  std::vector<Reply> replies = Exchange(cmds);
  Replicated out{replies[0].type == ReplyType::kValue
                     ? Result<std::string>(std::move(replies[0].value))
                     : Result<std::string>(replies[0].err),
                 Error()};
  const Reply& wait = replies[1];
  if (wait.type != ReplyType::kValue) {
    out.acked = wait.err;
    return out;
  }
  int64_t acked = -1;
  std::from_chars(wait.value.data(), wait.value.data() + wait.value.size(),
                  acked);
  if (acked < options_.wait_replicas) {
    out.acked = Error::New(
        "redis: wait_replicas: " + wait.value + " of " + replicas +
        " replicas acknowledged the write within " + timeout + " ms");
  }
  return out;
}

Error Client::Set(std::string_view key, std::string_view value,
                  std::chrono::seconds ttl) {
  std::string seconds = std::to_string(ttl.count());
  std::string_view args[] = {"set", key, value, "ex", seconds};
  Replicated r = DoReplicated(args);
  return r.reply.ok() ? r.acked : r.reply.error();
}

}  // namespace redis
