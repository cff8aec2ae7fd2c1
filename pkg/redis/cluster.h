// The cluster mode of the client: commands routed by hash slot to the
// primaries of a Redis Cluster, one pool per node.
//
// Ping (at start-up) reads the slot map with CLUSTER NODES from the seed
// nodes, each in turn until one answers, then pings every primary. Each
// command goes to the primary that the map names for its key's slot (a
// keyless command to that of slot 0), on that node's own client with the
// usual pool, deadlines and release rules. The node's answer may send it
// elsewhere:
//   "MOVED <slot> <addr>"  the command goes once more to addr, and the map
//                          is read again;
//   "ASK <slot> <addr>"    "asking" and the command go together in one
//                          write to addr; the map is kept;
// at most max_redirects times, after which the command fails with the last
// error reply. CLUSTERDOWN, TRYAGAIN and every other error reply fail the
// command with their text. A command whose node cannot be reached fails
// with the network error, and the map is read again too: that is how a
// replica promoted in place of a failed primary is found.
//
// The map is read again by a background thread, at most once per
// refresh_interval however many commands ask for it, from the nodes of the
// current map and then the seeds; a failed read keeps the old map. Nodes
// that no longer serve slots have their clients dropped (closed once the
// commands still using them are done).
//
// Thread safety: every method may be called from any thread; the map and
// the node table are guarded by one mutex, never held across I/O.
#ifndef LARKSPUR_PKG_REDIS_CLUSTER_H_
#define LARKSPUR_PKG_REDIS_CLUSTER_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/redis/client.h"
#include "pkg/redis/node.h"
#include "pkg/redis/slot_map.h"
#include "pkg/runtime/sync.h"

namespace redis {

class ClusterRouter : public Router {
 public:
  // options.cluster holds the seeds; the NodeOptions part of options is
  // each node's client's (at the node's addr). Starts the refresh thread;
  // opens no connection.
  explicit ClusterRouter(const Options& options);
  ~ClusterRouter() override;
  ClusterRouter(const ClusterRouter&) = delete;
  ClusterRouter& operator=(const ClusterRouter&) = delete;

  std::vector<Reply> Exchange(std::span<const Command> cmds,
                              bool arrays) override;
  // Reads the map (failing with the last seed's error when none answers,
  // or with the map's parse error), then pings every primary (failing with
  // the first error).
  errors::Error Ping() override;
  errors::Error Close() override;
  PoolStats Stats() const override;

  // The map in use (null before the first read), for tests.
  std::shared_ptr<const SlotMap> Map() const;
  // How many times the map has been read, for tests.
  int64_t Loads() const;

 private:
  // The client of the node at addr, made on first use; null once closed.
  std::shared_ptr<NodeClient> NodeFor(const std::string& addr);
  // Reads the map from the first node that answers; keeps the old one on
  // failure. With if_missing, only when there is no map yet.
  errors::Error Load(bool if_missing = false);
  // Asks the refresh thread for a new read of the map.
  void RequestRefresh();
  void Refresh(std::stop_token token);

  const NodeOptions node_options_;  // every node client's, but addr
  const std::vector<std::string> seeds_;
  const std::chrono::milliseconds refresh_interval_;
  const int max_redirects_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;      // a refresh is wanted
  std::shared_ptr<const SlotMap> map_;  // guarded by mu_
  std::unordered_map<std::string, std::shared_ptr<NodeClient>>
      nodes_;                    // guarded by mu_
  bool closed_ = false;          // guarded by mu_
  bool refresh_wanted_ = false;  // guarded by mu_
  int64_t loads_ = 0;            // guarded by mu_
  PoolStats retired_;            // totals of dropped nodes; guarded by mu_
  // One read of the map at a time; held across the read, so the
  // runtime's: a request on a user-space thread that finds it taken parks.
  runtime::Mutex load_mu_;

  std::jthread refresher_;  // last: joined before the state above goes
};

// A ClusterRouter for options.
std::unique_ptr<Router> NewClusterRouter(const Options& options);

}  // namespace redis

#endif  // LARKSPUR_PKG_REDIS_CLUSTER_H_
