#include "pkg/redis/node.h"

#include <string>
#include <utility>
#include <vector>

#include "pkg/net/net.h"

namespace redis {
namespace {

using errors::Error;
using errors::Result;

NodeOptions Normalized(NodeOptions options) {
  Normalize(options);
  return options;
}

PoolOptions PoolOptionsFor(const NodeOptions& o) {
  // A pipeline's lanes hold one slot each for as long as they keep their
  // connection.
  int size = o.pipeline ? o.pipeline_connections : o.pool_size;
  return PoolOptions{size, o.pool_timeout, o.idle_timeout,
                     o.idle_check_frequency, o.probe_interval};
}

PipelineOptions PipelineOptionsFor(const NodeOptions& o) {
  return PipelineOptions{o.pipeline_connections, o.write_timeout,
                         o.read_timeout,         o.pool_timeout,
                         o.idle_timeout,         o.idle_check_frequency};
}

}  // namespace

void Normalize(NodeOptions& options) {
  if (options.addr.empty()) options.addr = "localhost:6379";
  if (options.pool_size < 1) options.pool_size = 1;
  if (options.pipeline_connections < 1) options.pipeline_connections = 1;
}

NodeOptions OptionsAt(NodeOptions options, std::string addr) {
  options.addr = std::move(addr);
  return options;
}

NodeOptions SentinelOptions(const NodeOptions& nodes, std::string addr) {
  NodeOptions o;
  static_cast<ConnOptions&>(o) = nodes;
  o.addr = std::move(addr);
  o.password.clear();
  o.username.clear();
  o.db = 0;
  o.pool_size = 2;
  o.pool_timeout = nodes.pool_timeout;
  o.probe_interval = nodes.probe_interval;
  return o;
}

NodeClient::NodeClient(NodeOptions options)
    : options_(Normalized(std::move(options))),
      pool_(PoolOptionsFor(options_), [this] { return Dial(); }) {
  if (options_.pipeline) {
    pipeline_ = std::make_unique<Pipeline>(
        PipelineOptionsFor(options_), pool_,
        [this](Conn& conn) { return Initialize(conn); });
  }
}

Result<std::unique_ptr<Conn>> NodeClient::Dial() const {
  net::Dialer dialer{options_.dial_timeout, /*no_delay=*/true,
                     net::KeepAlive{options_.keep_alive, options_.keep_alive},
                     options_.tls};
  auto stream = dialer.Dial(options_.addr);
  if (!stream.ok()) return stream.error();
  return std::make_unique<Conn>(std::move(*stream));
}

Error NodeClient::Initialize(Conn& conn) const {
  std::string db = std::to_string(options_.db);
  int queued = 0;
  std::string& buf = conn.WriteBuffer();
  if (!options_.password.empty()) {
    if (options_.username.empty()) {
      std::string_view auth[] = {"auth", options_.password};
      AppendCommand(&buf, auth);
    } else {
      std::string_view auth[] = {"auth", options_.username, options_.password};
      AppendCommand(&buf, auth);
    }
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

std::vector<Reply> NodeClient::Exchange(std::span<const Command> cmds,
                                        bool arrays) {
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
      std::fill(replies.begin() + static_cast<ptrdiff_t>(i) + 1, replies.end(),
                FailedReply(replies[i].err));
      break;
    }
    if (IsReadOnly(replies[i])) keep = false;
  }
  if (keep) {
    pool_.Put(std::move(conn));
  } else {
    pool_.Remove(std::move(conn));
  }
  return replies;
}

Result<std::string> NodeClient::Do(std::span<const std::string_view> args) {
  Command cmd(args.begin(), args.end());
  return Value(std::move(Exchange(std::span(&cmd, 1))[0]));
}

Error NodeClient::Close() {
  // The pool shuts down the connections in use, the pipeline's included,
  // so that their commands in flight fail; then the pipeline fails what it
  // has not written yet.
  Error err = pool_.Close();
  if (pipeline_) pipeline_->Close();
  return err;
}

}  // namespace redis
