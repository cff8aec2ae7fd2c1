// The slot map of a Redis Cluster: which primary serves each hash slot,
// read from a node's CLUSTER NODES reply, and the redirections (MOVED,
// ASK) with which nodes point a client elsewhere.
//
// CLUSTER NODES is a bulk string with one line per node:
//   <id> <ip:port@bus[,hostname]> <flags> <primary id or -> <ping sent>
//   <pong received> <config epoch> <link state> <slot> <slot> ...
// where flags is a comma-separated list (myself, master, slave, fail?,
// fail, handshake, noaddr, nofailover, noflags) and each slot is "N" or
// "LO-HI"; "[N->-id]" and "[N-<-id]" mark a slot being migrated or
// imported and are left to the redirections. A node that does not know its
// own address shows an empty ip: it is the node that was asked.
//
// Pure values and functions; a SlotMap is immutable once parsed and may be
// read from any thread.
#ifndef LARKSPUR_PKG_REDIS_SLOT_MAP_H_
#define LARKSPUR_PKG_REDIS_SLOT_MAP_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/redis/slot.h"

namespace redis {

struct ClusterNode {
  std::string id;
  std::string addr;  // "host:port", "[v6]:port" for IPv6
  bool primary = false;
  bool failed = false;  // flagged "fail" (not the unconfirmed "fail?")
  bool operator==(const ClusterNode&) const = default;
};

class SlotMap {
 public:
  SlotMap();

  // Parses a CLUSTER NODES reply. `asked` is the "host:port" of the node
  // that gave it, whose host stands in for an empty ip. Nodes in handshake
  // or without an address are left out. Fails with "redis: bad cluster
  // nodes line: <line>" for a line that cannot be read (too few fields, a
  // bad address, a slot out of range), and with "redis: cluster nodes
  // reply lists no slots" when no primary serves any slot.
  static errors::Result<SlotMap> Parse(std::string_view text,
                                       std::string_view asked);

  // The address of the primary serving slot, or nullptr when none does.
  const std::string* PrimaryOf(int slot) const;
  // Every primary serving at least one slot, once each, in the reply's
  // order.
  std::vector<std::string> Primaries() const;
  const std::vector<ClusterNode>& nodes() const { return nodes_; }

 private:
  std::vector<ClusterNode> nodes_;
  std::vector<int16_t> owner_;  // kSlots entries: index into nodes_, or -1
};

// A redirection in an error reply: "MOVED <slot> <host:port>" (the slot
// now lives there: update the map) or "ASK <slot> <host:port>" (the slot
// is being moved there: ask it this once, with "asking" first).
struct Redirect {
  bool ask = false;
  int slot = 0;
  std::string addr;
  bool operator==(const Redirect&) const = default;
};

// Reads a redirection from an error reply's text; nothing for any other
// text. An empty host means the host of `from`, the node that answered.
std::optional<Redirect> ParseRedirect(std::string_view error,
                                      std::string_view from);

// "host:port" from a host and a port, with brackets for an IPv6 host.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace redis

#endif  // LARKSPUR_PKG_REDIS_SLOT_MAP_H_
