#include "tests/support/redis_topology.h"

#include <charconv>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using errors::Error;
using namespace std::chrono_literals;

std::vector<std::string> Concat(std::vector<std::string> a,
                                const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// redis-cli with flags (where and how to connect) and args, for at most 10 s.
std::string CliWith(const std::vector<std::string>& flags,
                    const std::vector<std::string>& args) {
  std::string out =
      RunCommand(Concat(Concat({"timeout", "10", "redis-cli"}, flags), args));
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

int ToInt(std::string_view s) {
  // Stays -1 when the text does not start with a number or the number does not fit an int. Parsing
  // stops at the first other character, so "12ab" gives 12.
  int n = -1;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(s);
  while (std::getline(in, item, sep)) {
    // INFO lines end in CRLF, so the '\r' left by splitting at '\n' is removed. Empty items are
    // dropped, which means that positions in the result count only non-empty ones.
    if (!item.empty() && item.back() == '\r') item.pop_back();
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// The value of "field:" in an INFO reply, or "".
std::string InfoField(const std::string& info, const std::string& field) {
  for (const std::string& line : Split(info, '\n')) {
    // The colon is part of the prefix, so a field whose name merely begins with the wanted one
    // does not match.
    if (line.starts_with(field + ":")) return line.substr(field.size() + 1);
  }
  return "";
}

// One line of CLUSTER NODES, reduced to what the fixture needs.
struct NodeLine {
  int port = 0;
  bool primary = false;
  bool failed = false;
  std::vector<std::pair<int, int>> ranges;  // slots served, inclusive
};

std::vector<NodeLine> ParseNodes(const std::string& text) {
  std::vector<NodeLine> out;
  for (const std::string& line : Split(text, '\n')) {
    std::vector<std::string> f = Split(line, ' ');
    if (f.size() < 8) continue;
    NodeLine n;
    size_t colon = f[1].rfind(':', f[1].find('@'));
    if (colon == std::string::npos) continue;
    n.port = ToInt(f[1].substr(colon + 1, f[1].find('@') - colon - 1));
    n.primary = f[2].find("master") != std::string::npos;
    // Flags are joined by commas, as in "myself,master", hence the substring search. A node merely
    // suspected, "fail?", counts as failed too.
    n.failed = f[2].find("fail") != std::string::npos;
    for (size_t i = 8; i < f.size(); ++i) {
      if (f[i].starts_with("[")) continue;  // a slot being migrated
      // "0-5460" becomes (0, 5460). A lone slot such as "5461" has no dash and becomes (5461,
      // 5461).
      size_t dash = f[i].find('-');
      int lo = ToInt(f[i].substr(0, dash));
      int hi = dash == std::string::npos ? lo : ToInt(f[i].substr(dash + 1));
      n.ranges.emplace_back(lo, hi);
    }
    out.push_back(std::move(n));
  }
  return out;
}

// What the sentinel on port says of the primary it watches
// ("sentinel master"), as field -> value.
std::map<std::string, std::string> SentinelMaster(const RedisServer& s,
                                                  const std::string& name) {
  std::vector<std::string> f =
      Split(CliWith(s.CliFlags(), {"sentinel", "master", name}), '\n');
  std::map<std::string, std::string> kv;
  for (size_t i = 0; i + 1 < f.size(); i += 2) kv[f[i]] = f[i + 1];
  return kv;
}

// Waits (bounded) until pred holds.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  // pred runs at least once, even with a limit of zero. The deadline is checked only between
  // calls, so a slow pred can overrun it.
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A node's flags that make it speak TLS to its peers (replication,
// sentinels); none without tls.
std::vector<std::string> PeerTLSFlags(const std::optional<ServerTLS>& tls) {
  if (!tls) return {};
  return {"--tls-replication", "yes"};
}

// A server with args that listens with TLS only when tls is set.
std::unique_ptr<RedisServer> NewServer(std::vector<std::string> args,
                                       const std::optional<ServerTLS>& tls) {
  auto server = std::make_unique<RedisServer>(std::move(args));
  if (tls) server->set_tls(*tls);
  return server;
}

}  // namespace

std::string CliAt(int port, const std::vector<std::string>& args) {
  return CliWith({"-h", "127.0.0.1", "-p", std::to_string(port)}, args);
}

// --- RedisCluster ---

RedisCluster::RedisCluster(int primaries, int replicas,
                           std::optional<ServerTLS> tls)
    : primaries_(primaries), replicas_(replicas), tls_(std::move(tls)) {}

namespace {

// A cluster node whose bus port is chosen apart from the data port: port +
// 10000, the default, may lie beyond the port range or be taken.
// With tls, the node listens with TLS only and its bus speaks TLS.
std::unique_ptr<RedisServer> ClusterNode(const std::optional<ServerTLS>& tls) {
  std::vector<std::string> args = {"--cluster-enabled",
                                   "yes",
                                   "--cluster-config-file",
                                   "nodes.conf",
                                   "--cluster-node-timeout",
                                   "1000",
                                   "--cluster-require-full-coverage",
                                   "no",
                                   "--cluster-port",
                                   std::to_string(FreePort())};
  if (tls)
    args = Concat(Concat(args, PeerTLSFlags(tls)), {"--tls-cluster", "yes"});
  return NewServer(std::move(args), tls);
}

}  // namespace

Error RedisCluster::Start() {
  for (int i = 0; i < primaries_ * (1 + replicas_); ++i) {
    // A port found free may be taken before the node binds it (tests run
    // side by side): try again with other ports.
    Error e;
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto node = ClusterNode(tls_);
      e = node->Start();
      if (e.ok()) {
        nodes_.push_back(std::move(node));
        break;
      }
    }
    if (!e.ok()) return e;
  }
  std::vector<std::string> argv = {"timeout", "60", "redis-cli"};
  if (tls_) {
    // The TLS flags only: --cluster create reaches the addresses it is given.
    std::vector<std::string> flags = nodes_[0]->CliFlags();
    argv.insert(argv.end(), flags.begin() + 4, flags.end());
  }
  argv.insert(argv.end(), {"--cluster", "create"});
  for (const std::string& a : Addresses()) argv.push_back(a);
  argv.insert(argv.end(), {"--cluster-replicas", std::to_string(replicas_),
                           "--cluster-yes"});
  std::string out = RunCommand(argv);
  if (out.find("All 16384 slots covered") == std::string::npos) {
    return Error::New("redis-cli --cluster create failed:\n" + out);
  }
  return WaitHealthy(30s);
}

std::vector<std::string> RedisCluster::Addresses() const {
  std::vector<std::string> out;
  for (const auto& n : nodes_) out.push_back(n->address());
  return out;
}

std::string RedisCluster::Cli(size_t i, const std::vector<std::string>& args) {
  return CliWith(nodes_[i]->CliFlags(), args);
}

int RedisCluster::IndexOfPort(int port) const {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i]->port() == port) return static_cast<int>(i);
  }
  return -1;
}

int RedisCluster::PrimaryOf(int slot) {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (!nodes_[i]->running()) continue;
    for (const NodeLine& n : ParseNodes(Cli(i, {"cluster", "nodes"}))) {
      if (!n.primary || n.failed) continue;
      for (auto [lo, hi] : n.ranges) {
        if (slot >= lo && slot <= hi) return IndexOfPort(n.port);
      }
    }
    // Only the first running node is asked, so this is its view alone. Shortly after a failover it
    // may lag; WaitHealthy first makes the nodes agree.
    return -1;
  }
  return -1;
}

std::vector<int> RedisCluster::Primaries() {
  std::vector<int> out;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (!nodes_[i]->running()) continue;
    for (const NodeLine& n : ParseNodes(Cli(i, {"cluster", "nodes"}))) {
      int index = IndexOfPort(n.port);
      // The running check drops a node the test has just killed, before the others have marked it
      // as failed. A primary without slots is left out as well.
      if (n.primary && !n.failed && !n.ranges.empty() && index >= 0 &&
          nodes_[static_cast<size_t>(index)]->running()) {
        out.push_back(index);
      }
    }
    break;
  }
  return out;
}

int RedisCluster::OtherPrimary(int primary) {
  for (int p : Primaries()) {
    if (p != primary) return p;
  }
  return -1;
}

errors::Error RedisCluster::BeginSlotMigration(int slot, size_t from,
                                               size_t to) {
  const std::string s = std::to_string(slot);
  for (auto [at, state, peer] :
       {std::tuple{to, "importing", from}, std::tuple{from, "migrating", to}}) {
    std::string out = Cli(at, {"cluster", "setslot", s, state, NodeId(peer)});
    if (out != "OK")
      return Error::New("cluster setslot " + s + " " + state + ": " + out);
  }
  return Error();
}

errors::Error RedisCluster::EndSlotMigration(int slot, size_t from, size_t to) {
  const std::string s = std::to_string(slot);
  const std::string owner = NodeId(to);
  std::vector<size_t> order = {to, from};
  for (int p : Primaries()) {
    auto i = static_cast<size_t>(p);
    if (i != to && i != from) order.push_back(i);
  }
  for (size_t i : order) {
    std::string out = Cli(i, {"cluster", "setslot", s, "node", owner});
    if (out != "OK")
      return Error::New("cluster setslot " + s + " node: " + out);
  }
  return Error();
}

int RedisCluster::KeySlot(const std::string& key) {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    // The server computes the slot, which makes the answer independent of the client under test.
    if (nodes_[i]->running()) return ToInt(Cli(i, {"cluster", "keyslot", key}));
  }
  return -1;
}

Error RedisCluster::WaitHealthy(std::chrono::milliseconds limit) {
  std::string why;
  bool ok = Eventually(
      [&] {
        std::map<int, int> owner;  // slot range start -> port, as node 0 says
        bool first = true;
        for (size_t i = 0; i < nodes_.size(); ++i) {
          if (!nodes_[i]->running()) continue;
          std::string state =
              InfoField(Cli(i, {"cluster", "info"}), "cluster_state");
          if (state != "ok") {
            why = nodes_[i]->address() + " cluster_state:" + state;
            return false;
          }
          std::map<int, int> seen;
          for (const NodeLine& n : ParseNodes(Cli(i, {"cluster", "nodes"}))) {
            if (!n.primary || n.failed) continue;
            // Maps are compared by range start and port: {0: 30001, 5461: 30002} differs from {0:
            // 30004, 5461: 30002}, as when one node has not yet heard of a failover.
            for (auto [lo, hi] : n.ranges) seen[lo] = n.port;
          }
          if (first) {
            owner = seen;
            first = false;
          } else if (seen != owner) {
            why = nodes_[i]->address() + " disagrees on the slot map";
            return false;
          }
          std::string info = Cli(i, {"info", "replication"});
          if (InfoField(info, "role") == "slave" &&
              InfoField(info, "master_link_status") != "up") {
            why = nodes_[i]->address() + " has no link to its primary";
            return false;
          }
        }
        return true;
      },
      limit);
  if (ok) return {};
  return Error::New("cluster not healthy: " + why);
}

// --- RedisSentinels ---

RedisSentinels::RedisSentinels(std::optional<ServerTLS> tls)
    : tls_(std::move(tls)) {}

Error RedisSentinels::Start() {
  primary_ = NewServer({}, tls_);
  if (Error e = primary_->Start(); !e.ok()) return e;
  std::string primary_port = std::to_string(primary_->port());
  replica_ = NewServer(
      Concat({"--replicaof", "127.0.0.1", primary_port}, PeerTLSFlags(tls_)),
      tls_);
  if (Error e = replica_->Start(); !e.ok()) return e;
  if (!Eventually(
          [&] {
            return InfoField(
                       CliWith(replica_->CliFlags(), {"info", "replication"}),
                       "master_link_status") == "up";
          },
          10s)) {
    return Error::New("the replica did not connect to the primary");
  }
  for (int i = 0; i < 3; ++i) {
    auto s = NewServer(Concat({"--sentinel"}, PeerTLSFlags(tls_)), tls_);
    s->set_config(std::string("sentinel monitor ") + kMaster + " 127.0.0.1 " +
                  primary_port + " 2\n" + "sentinel down-after-milliseconds " +
                  kMaster + " 1000\n" + "sentinel failover-timeout " + kMaster +
                  " 5000\n");
    if (Error e = s->Start(); !e.ok()) return e;
    sentinels_.push_back(std::move(s));
  }
  // Sentinels find the replica through the primary and one another through
  // its hello channel, every 2 s.
  bool known = Eventually(
      [&] {
        for (auto& s : sentinels_) {
          auto kv = SentinelMaster(*s, kMaster);
          if (kv["num-slaves"] != "1" || kv["num-other-sentinels"] != "2") {
            return false;
          }
        }
        return true;
      },
      20s);
  if (!known) return Error::New("the sentinels did not find each other");
  return {};
}

Error RedisSentinels::WaitMaster(int port, std::chrono::milliseconds limit) {
  std::string why;
  bool ok = Eventually(
      [&] {
        for (auto& s : sentinels_) {
          auto kv = SentinelMaster(*s, kMaster);
          if (kv["port"] != std::to_string(port) || kv["flags"] != "master") {
            why = s->address() + " says port " + kv["port"] + ", flags " +
                  kv["flags"];
            return false;
          }
        }
        return true;
      },
      limit);
  if (ok) return {};
  return Error::New("the sentinels do not agree: " + why);
}

std::vector<std::string> RedisSentinels::SentinelAddresses() const {
  std::vector<std::string> out;
  for (const auto& s : sentinels_) out.push_back(s->address());
  return out;
}

int RedisSentinels::MasterPort() {
  for (auto& s : sentinels_) {
    if (!s->running()) continue;
    std::vector<std::string> f =
        Split(CliWith(s->CliFlags(),
                      {"sentinel", "get-master-addr-by-name", kMaster}),
              '\n');
    if (f.size() == 2) return ToInt(f[1]);
  }
  return 0;
}

}  // namespace testsupport
