#include "internal/delivery/auth/auth.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "pkg/http/status.h"
#include "pkg/lib/utils/utils.h"

namespace auth {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

bool TokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
         c == '~' || c == '+' || c == '/';
}

bool SameLetters(std::string_view a, std::string_view b) {
  return http::EqualFold(a, b);
}

}  // namespace

std::string_view BearerToken(std::string_view value) {
  constexpr std::string_view kScheme = "Bearer";
  if (value.size() <= kScheme.size() ||
      !SameLetters(value.substr(0, kScheme.size()), kScheme) ||
      value[kScheme.size()] != ' ') {
    return {};
  }
  std::string_view token = value.substr(kScheme.size());
  token.remove_prefix(std::min(token.find_first_not_of(' '), token.size()));
  size_t end = 0;
  while (end < token.size() && TokenChar(token[end])) ++end;
  if (end == 0) return {};
  size_t pad = end;
  while (pad < token.size() && token[pad] == '=') ++pad;
  if (pad != token.size()) return {};
  return token;
}

KeyRing::KeyRing(const std::vector<config::APIKey>& keys) {
  for (const config::APIKey& k : keys) {
    std::array<unsigned char, 32> d{};
    for (size_t i = 0; i < d.size() && 2 * i + 1 < k.SHA256.size(); ++i) {
      d[i] = static_cast<unsigned char>(HexValue(k.SHA256[2 * i]) << 4 |
                                        HexValue(k.SHA256[2 * i + 1]));
    }
    digests_.push_back(d);
  }
}

int KeyRing::Find(const http::Header& header, Failure* why) const {
  if (!header.Has("Authorization")) {
    *why = Failure::kMissing;
    return -1;
  }
  std::string_view token = BearerToken(header.Get("Authorization"));
  if (token.empty() || header.Count("Authorization") != 1) {
    *why = Failure::kMalformed;
    return -1;
  }
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(),
         digest.data());
  // Every digest is compared, and the match is chosen without a branch on
  // the comparison.
  int found = -1;
  for (size_t i = 0; i < digests_.size(); ++i) {
    int differs =
        CRYPTO_memcmp(digest.data(), digests_[i].data(), digest.size()) != 0;
    int take = (found < 0) & (differs == 0);
    found = take * static_cast<int>(i) + (1 - take) * found;
  }
  *why = found < 0 ? Failure::kUnknown : Failure::kNone;
  return found;
}

http::Handler RequireKey(const std::vector<config::APIKey>& keys,
                         std::vector<http::Handler> per_key,
                         http::Handler rejected,
                         metrics::Instruments instruments) {
  struct State {
    KeyRing ring;
    std::vector<http::Handler> per_key;
    http::Handler rejected;
    // By Failure: none (unused), missing, malformed, unknown.
    metrics::Counter* counted[4] = {};
  };
  auto s = std::make_shared<State>(
      State{KeyRing(keys), std::move(per_key), std::move(rejected)});
  if (instruments) {
    auto& family = instruments.registry()->NewCounterFamily(
        "larkspur_api_unauthorized_total",
        "API requests refused with 401 by reason: missing (no Authorization "
        "field), malformed (not Bearer and a token), unknown (a key not "
        "configured).",
        {"reason"});
    s->counted[1] = &family.Child({"missing"});
    s->counted[2] = &family.Child({"malformed"});
    s->counted[3] = &family.Child({"unknown"});
  }
  return [s](http::ResponseWriter& w, http::Request& r) {
    Failure why = Failure::kNone;
    int i = s->ring.Find(r.header, &why);
    if (i >= 0) {
      s->per_key[static_cast<size_t>(i)](w, r);
      return;
    }
    if (metrics::Counter* c = s->counted[static_cast<int>(why)]) c->Inc();
    s->rejected(w, r);
  };
}

http::Handler Unauthorized() {
  return [](http::ResponseWriter& w, http::Request&) {
    w.header().Set("WWW-Authenticate", "Bearer");
    utils::RespondWithErrorJSON(w, http::kStatusUnauthorized, "Unauthorized");
  };
}

}  // namespace auth
