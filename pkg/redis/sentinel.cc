#include "pkg/redis/sentinel.h"

#include <utility>

#include "pkg/redis/pool.h"
#include "pkg/redis/slot_map.h"

namespace redis {
namespace {

using errors::Error;

// Whether a reply says that the primary may have changed.
bool Stale(const Reply& r) {
  return r.type == ReplyType::kBroken || IsReadOnly(r);
}

}  // namespace

SentinelRouter::SentinelRouter(const Options& options)
    : node_options_(options),
      master_(options.sentinel_master),
      rediscover_interval_(options.rediscover_interval) {
  for (const std::string& addr : options.sentinels) {
    sentinels_.push_back(
        std::make_shared<NodeClient>(SentinelOptions(options, addr)));
  }
}

std::unique_ptr<Router> NewSentinelRouter(const Options& options) {
  return std::make_unique<SentinelRouter>(options);
}

std::string SentinelRouter::PrimaryAddr() const {
  std::lock_guard lock(mu_);
  return primary_addr_;
}

Error SentinelRouter::Discover() {
  last_discovery_ = std::chrono::steady_clock::now();
  Error last = Error::New("redis: no sentinels");
  std::string addr;
  for (const std::shared_ptr<NodeClient>& s : sentinels_) {
    Command cmd = {"sentinel", "get-master-addr-by-name", master_};
    Reply r = std::move(s->Exchange(std::span(&cmd, 1), true)[0]);
    if (r.type == ReplyType::kArray && r.elements.size() == 2 &&
        r.elements[0].type == ReplyType::kValue &&
        r.elements[1].type == ReplyType::kValue) {
      addr = JoinHostPort(r.elements[0].value, r.elements[1].value);
      break;
    }
    if (r.type == ReplyType::kNil) {
      last = Error::New("redis: sentinel " + s->options().addr +
                        " knows no primary named " + master_);
    } else if (r.type == ReplyType::kArray || r.type == ReplyType::kValue) {
      last = Error::New("redis: sentinel " + s->options().addr +
                        " gave no address for " + master_);
    } else {
      last = r.err;
    }
  }
  if (addr.empty()) return last;

  std::shared_ptr<NodeClient> node;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ClosedError();
    if (addr == primary_addr_) node = primary_;
  }
  bool fresh = !node;
  if (fresh) {
    node = std::make_shared<NodeClient>(OptionsAt(node_options_, addr));
  }
  // The role is asked on a pooled connection of its own, whatever the
  // primary's client does (a pipelined client reads no arrays).
  NodeOptions check_options = OptionsAt(node_options_, addr);
  check_options.pipeline = false;
  check_options.pool_size = 1;
  NodeClient check(std::move(check_options));
  Command role = {"role"};
  Reply r = std::move(check.Exchange(std::span(&role, 1), true)[0]);
  check.Close();
  if (r.type != ReplyType::kArray || r.elements.empty() ||
      r.elements[0].type != ReplyType::kValue ||
      r.elements[0].value != "master") {
    if (fresh) node->Close();
    if (r.type == ReplyType::kBroken || r.type == ReplyType::kErrorReply) {
      return r.err;
    }
    std::string got = r.type == ReplyType::kArray && !r.elements.empty()
                          ? r.elements[0].value
                          : r.value;
    return Error::New("redis: " + addr + " is not a primary (role: " + got +
                      ")");
  }
  std::shared_ptr<NodeClient> former;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      if (fresh) node->Close();
      return ClosedError();
    }
    if (fresh) {
      if (primary_) AddTotals(retired_, primary_->Stats());
      former = std::move(primary_);
      primary_ = node;
      primary_addr_ = addr;
    }
    stale_ = false;
  }
  // Commands still running on the former primary fail with a network
  // error; later ones go to the new primary.
  if (former) former->Close();
  return {};
}

std::shared_ptr<NodeClient> SentinelRouter::Current(Error* err) {
  std::shared_ptr<NodeClient> node;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      *err = ClosedError();
      return nullptr;
    }
    if (!stale_ && primary_) return primary_;
    node = primary_;
  }
  // Without a primary every command waits for the discovery; with one,
  // only the thread that discovers does, and at most once per interval.
  std::unique_lock discover(discover_mu_, std::defer_lock);
  if (node) {
    if (!discover.try_lock()) return node;
    if (std::chrono::steady_clock::now() - last_discovery_ <
        rediscover_interval_) {
      return node;
    }
  } else {
    discover.lock();
  }
  {
    std::lock_guard lock(mu_);
    if (!stale_ && primary_) return primary_;  // found meanwhile
  }
  Error e = Discover();
  std::lock_guard lock(mu_);
  if (primary_ && !closed_) return primary_;
  *err = e.ok() ? ClosedError() : e;
  return nullptr;
}

std::vector<Reply> SentinelRouter::Exchange(std::span<const Command> cmds,
                                            bool arrays) {
  Error err;
  std::shared_ptr<NodeClient> node = Current(&err);
  if (!node) return FailedReplies(cmds.size(), err);
  std::vector<Reply> replies = node->Exchange(cmds, arrays);
  for (const Reply& r : replies) {
    if (!Stale(r)) continue;
    std::lock_guard lock(mu_);
    if (primary_ == node) stale_ = true;
    break;
  }
  return replies;
}

Error SentinelRouter::Ping() {
  std::shared_ptr<NodeClient> node;
  {
    std::lock_guard discover(discover_mu_);
    if (Error e = Discover(); !e.ok()) return e;
    std::lock_guard lock(mu_);
    node = primary_;
  }
  auto pong = node->Do({"ping"});
  return pong.ok() ? Error() : pong.error();
}

PoolStats SentinelRouter::Stats() const {
  std::lock_guard lock(mu_);
  PoolStats s = retired_;
  if (primary_) s += primary_->Stats();
  return s;
}

Error SentinelRouter::Close() {
  std::shared_ptr<NodeClient> primary;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ClosedError();
    closed_ = true;
    primary = std::move(primary_);
  }
  Error first;
  if (primary) first = primary->Close();
  for (const std::shared_ptr<NodeClient>& s : sentinels_) s->Close();
  return first;
}

}  // namespace redis
