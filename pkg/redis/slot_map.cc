/*
 * Turns a node's text into lookups from slot to address. Parse splits the reply into lines and
 * fields, appends one node for each line it keeps, and writes that node's index into owner_ for
 * the slots it serves; PrimaryOf and Primaries later follow those indexes back into nodes_.
 * ParseRedirect reads its slot and address with the same helpers, so both sources spell an address
 * alike.
 */
#include "pkg/redis/slot_map.h"

#include <charconv>

#include "pkg/net/net.h"

namespace redis {
namespace {

using errors::Error;
using errors::Result;

// Runs of spaces yield no empty field, so Parse may call front() on a field unchecked. The views
// point into line's buffer and must not outlive it.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    if (end > pos) out.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Compares whole list items, not substrings: "fail" is not found in "master,fail?".
bool HasFlag(std::string_view flags, std::string_view flag) {
  size_t pos = 0;
  while (pos <= flags.size()) {
    size_t end = flags.find(',', pos);
    if (end == std::string_view::npos) end = flags.size();
    if (flags.substr(pos, end - pos) == flag) return true;
    pos = end + 1;
  }
  return false;
}

// A slot number, 0 to kSlots - 1.
std::optional<int> SlotNumber(std::string_view s) {
  int n = -1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Requiring end to reach the end of s rejects trailing text: "12x" parses as 12 but stops one
  // character early.
  if (ec != std::errc() || end != s.data() + s.size() || n < 0 || n >= kSlots) {
    return std::nullopt;
  }
  return n;
}

bool ValidPort(std::string_view s) {
  int n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && end == s.data() + s.size() && n > 0 && n < 65536;
}

// The host of "host:port" ("" when it has none).
std::string HostOf(std::string_view addr) {
  auto hp = net::SplitHostPort(addr);
  return hp.ok() ? hp->first : std::string();
}

// "ip:port@bus[,hostname]" to "host:port"; an empty ip is `asked`'s host.
std::optional<std::string> NodeAddr(std::string_view field,
                                    std::string_view asked) {
  field = field.substr(0, field.find(','));
  field = field.substr(0, field.find('@'));
  size_t colon = field.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = field.substr(0, colon);
  std::string_view port = field.substr(colon + 1);
  if (!ValidPort(port)) return std::nullopt;
  // Declared out here because host may become a view of it and is read until the return.
  std::string asked_host;
  if (host.empty()) {
    asked_host = HostOf(asked);
    host = asked_host;
  }
  // JoinHostPort adds brackets itself, so a host that already has them would get two pairs.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return JoinHostPort(host, port);
}

}  // namespace

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

SlotMap::SlotMap() : owner_(kSlots, -1) {}

Result<SlotMap> SlotMap::Parse(std::string_view text, std::string_view asked) {
  SlotMap map;
  bool any_slot = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    auto bad = [&] {
      return Error::New("redis: bad cluster nodes line: " + std::string(line));
    };
    std::vector<std::string_view> f = Fields(line);
    // Eight fixed fields come before the slots; a line with exactly eight is a node that lists
    // none.
    if (f.size() < 8) return bad();
    std::string_view flags = f[2];
    // Must precede NodeAddr, which could reject such a node's address and fail the whole reply.
    if (HasFlag(flags, "handshake") || HasFlag(flags, "noaddr")) continue;
    std::optional<std::string> addr = NodeAddr(f[1], asked);
    if (!addr) return bad();
    ClusterNode node{std::string(f[0]), std::move(*addr),
                     HasFlag(flags, "master"), HasFlag(flags, "fail")};
    // The position node will take at push_back below. The size check after it keeps this index
    // under kSlots, within int16_t.
    auto index = static_cast<int16_t>(map.nodes_.size());
    for (size_t i = 8; i < f.size(); ++i) {
      std::string_view s = f[i];
      if (s.front() == '[') continue;  // migrating or importing
      size_t dash = s.find('-');
      // Without a dash, substr takes the whole field, so "5" gives lo = hi = 5, while "0-5460"
      // gives both ends.
      std::optional<int> lo = SlotNumber(s.substr(0, dash));
      std::optional<int> hi =
          dash == std::string_view::npos ? lo : SlotNumber(s.substr(dash + 1));
      if (!lo || !hi || *lo > *hi) return bad();
      // Slots on a non-primary's line are still validated, but never recorded.
      if (!node.primary) continue;
      for (int slot = *lo; slot <= *hi; ++slot) {
        map.owner_[static_cast<size_t>(slot)] = index;
      }
      any_slot = true;
    }
    map.nodes_.push_back(std::move(node));
    if (map.nodes_.size() >= static_cast<size_t>(kSlots)) return bad();
  }
  if (!any_slot) return Error::New("redis: cluster nodes reply lists no slots");
  return map;
}

// The pointer leads into nodes_, so it is valid only while this map lives and is not assigned to.
const std::string* SlotMap::PrimaryOf(int slot) const {
  if (slot < 0 || slot >= kSlots) return nullptr;
  int16_t i = owner_[static_cast<size_t>(slot)];
  return i < 0 ? nullptr : &nodes_[static_cast<size_t>(i)].addr;
}

// Marking by index first removes duplicates; walking nodes_ afterwards keeps the reply's order.
std::vector<std::string> SlotMap::Primaries() const {
  std::vector<bool> serves(nodes_.size());
  for (int16_t i : owner_) {
    if (i >= 0) serves[static_cast<size_t>(i)] = true;
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (serves[i]) out.push_back(nodes_[i].addr);
  }
  return out;
}

std::optional<Redirect> ParseRedirect(std::string_view error,
                                      std::string_view from) {
  Redirect r;
  if (error.starts_with("MOVED ")) {
    error.remove_prefix(6);
  } else if (error.starts_with("ASK ")) {
    r.ask = true;
    error.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  std::vector<std::string_view> f = Fields(error);
  // Exactly a slot and an address must follow the keyword.
  if (f.size() != 2) return std::nullopt;
  std::optional<int> slot = SlotNumber(f[0]);
  std::optional<std::string> addr = NodeAddr(f[1], from);
  if (!slot || !addr) return std::nullopt;
  r.slot = *slot;
  r.addr = std::move(*addr);
  return r;
}

}  // namespace redis
