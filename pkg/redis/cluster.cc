#include "pkg/redis/cluster.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "pkg/redis/pool.h"
#include "pkg/redis/slot.h"
#include "pkg/sys/thread.h"

namespace redis {

// The key a command is routed by: for a script (eval, evalsha, fcall and
// their read-only forms: the body, digest or name, then the number of keys,
// then the keys) its first key, which the server checks the slot of; for
// any other command its first argument.
std::string_view RoutingKey(const Command& cmd) {
  static constexpr std::string_view kScriptCalls[] = {
      "eval", "evalsha", "eval_ro", "evalsha_ro", "fcall", "fcall_ro"};
  if (cmd.size() > 3 && cmd[2] != "0") {
    for (std::string_view name : kScriptCalls) {
      if (cmd[0].size() == name.size() &&
          std::equal(name.begin(), name.end(), cmd[0].begin(),
                     [](char a, char b) {
                       return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
                     })) {
        return cmd[3];
      }
    }
  }
  return cmd.size() > 1 ? cmd[1] : "";
}

using errors::Error;

ClusterRouter::ClusterRouter(const Options& options)
    : node_options_(options),
      seeds_(options.cluster),
      refresh_interval_(options.refresh_interval),
      max_redirects_(options.max_redirects) {
  // Like every background thread, it leaves SIGINT and SIGTERM to the
  // process's signal watcher.
  refresher_ = sys::SpawnWithSignalsBlocked(
      nullptr, [this](std::stop_token token) { Refresh(token); });
}

ClusterRouter::~ClusterRouter() {
  refresher_.request_stop();
  if (refresher_.joinable()) refresher_.join();
}

std::unique_ptr<Router> NewClusterRouter(const Options& options) {
  return std::make_unique<ClusterRouter>(options);
}

std::shared_ptr<NodeClient> ClusterRouter::NodeFor(const std::string& addr) {
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  std::shared_ptr<NodeClient>& node = nodes_[addr];
  if (!node) {
    node = std::make_shared<NodeClient>(OptionsAt(node_options_, addr));
  }
  return node;
}

std::shared_ptr<const SlotMap> ClusterRouter::Map() const {
  std::lock_guard lock(mu_);
  return map_;
}

int64_t ClusterRouter::Loads() const {
  std::lock_guard lock(mu_);
  return loads_;
}

Error ClusterRouter::Load(bool if_missing) {
  std::lock_guard load(load_mu_);
  // Commands that found no map wait here for the first read, then use it.
  if (if_missing && Map()) return {};
  // The current primaries first: they know the latest map; then the seeds.
  std::vector<std::string> candidates;
  if (std::shared_ptr<const SlotMap> map = Map()) {
    candidates = map->Primaries();
  }
  std::unordered_set<std::string> seen(candidates.begin(), candidates.end());
  for (const std::string& seed : seeds_) {
    if (seen.insert(seed).second) candidates.push_back(seed);
  }
  Error last = Error::New("redis: no cluster seed nodes");
  for (const std::string& addr : candidates) {
    std::shared_ptr<NodeClient> node = NodeFor(addr);
    if (!node) return ClosedError();
    auto text = node->Do({"cluster", "nodes"});
    if (!text.ok()) {
      last = text.error();
      continue;
    }
    auto parsed = SlotMap::Parse(*text, addr);
    if (!parsed.ok()) {
      last = parsed.error();
      continue;
    }
    auto map = std::make_shared<const SlotMap>(std::move(*parsed));
    std::vector<std::shared_ptr<NodeClient>> dropped;
    {
      std::lock_guard lock(mu_);
      std::vector<std::string> primaries = map->Primaries();
      std::unordered_set<std::string> serving(primaries.begin(),
                                              primaries.end());
      for (auto it = nodes_.begin(); it != nodes_.end();) {
        if (serving.count(it->first) == 0) {
          AddTotals(retired_, it->second->Stats());
          dropped.push_back(std::move(it->second));
          it = nodes_.erase(it);
        } else {
          ++it;
        }
      }
      map_ = std::move(map);
      ++loads_;
    }
    // A dropped client closes when its last command releases it, here or
    // in a request thread.
    return {};
  }
  return last;
}

void ClusterRouter::RequestRefresh() {
  std::lock_guard lock(mu_);
  if (refresh_wanted_) return;
  refresh_wanted_ = true;
  cv_.notify_one();
}

void ClusterRouter::Refresh(std::stop_token token) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!cv_.wait(lock, token, [&] { return refresh_wanted_ || closed_; }) ||
        closed_) {
      return;
    }
    lock.unlock();
    Load();  // a failed read keeps the old map; the next failure asks again
    lock.lock();
    // The pause comes after the read: at most one read per interval,
    // however many commands asked meanwhile. Requests that arrive during
    // the pause are served after it.
    refresh_wanted_ = false;
    if (cv_.wait_for(lock, token, refresh_interval_, [&] { return closed_; })) {
      return;
    }
  }
}

Error ClusterRouter::Ping() {
  if (Error e = Load(); !e.ok()) return e;
  std::shared_ptr<const SlotMap> map = Map();
  for (const std::string& addr : map->Primaries()) {
    std::shared_ptr<NodeClient> node = NodeFor(addr);
    if (!node) return ClosedError();
    auto pong = node->Do({"ping"});
    if (!pong.ok()) return pong.error();
  }
  return {};
}

std::vector<Reply> ClusterRouter::Exchange(std::span<const Command> cmds,
                                           bool arrays) {
  if (cmds.empty()) return {};
  std::shared_ptr<const SlotMap> map = Map();
  if (!map) {
    if (Error e = Load(/*if_missing=*/true); !e.ok()) {
      return FailedReplies(cmds.size(), e);
    }
    map = Map();
  }
  const std::string* owner = map->PrimaryOf(KeySlot(RoutingKey(cmds[0])));
  // An unserved slot: any primary answers with the cluster's own error.
  std::string addr = owner != nullptr ? *owner : map->Primaries().front();

  std::vector<Command> asking_cmds;
  bool asking = false;
  for (int hop = 0;; ++hop) {
    std::shared_ptr<NodeClient> node = NodeFor(addr);
    if (!node) return FailedReplies(cmds.size(), ClosedError());
    std::vector<Reply> replies;
    if (asking) {
      asking_cmds.assign(1, Command{"asking"});
      asking_cmds.insert(asking_cmds.end(), cmds.begin(), cmds.end());
      replies = node->Exchange(asking_cmds, arrays);
      replies.erase(replies.begin());
    } else {
      replies = node->Exchange(cmds, arrays);
    }
    const Reply& first = replies[0];
    if (first.type == ReplyType::kBroken) {
      // The node may have failed and a replica taken its slots over.
      RequestRefresh();
      return replies;
    }
    if (first.type != ReplyType::kErrorReply) return replies;
    std::optional<Redirect> to = ParseRedirect(first.err.text(), addr);
    if (!to || hop >= max_redirects_) return replies;
    if (!to->ask) RequestRefresh();
    addr = std::move(to->addr);
    asking = to->ask;
  }
}

PoolStats ClusterRouter::Stats() const {
  std::lock_guard lock(mu_);
  PoolStats s = retired_;
  for (const auto& [addr, node] : nodes_) s += node->Stats();
  return s;
}

Error ClusterRouter::Close() {
  std::unordered_map<std::string, std::shared_ptr<NodeClient>> nodes;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ClosedError();
    closed_ = true;
    nodes.swap(nodes_);
    cv_.notify_all();
  }
  refresher_.request_stop();
  if (refresher_.joinable()) refresher_.join();
  Error first;
  for (auto& [addr, node] : nodes) {
    Error e = node->Close();
    if (first.ok() && !e.ok()) first = e;
  }
  return first;
}

}  // namespace redis
