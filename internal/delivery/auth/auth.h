// API keys: who may call the API.
//
// A caller presents its key as "Authorization: Bearer <key>". The service
// keeps only the SHA-256 digest of each key (api.keys[].sha256): the
// presented key is hashed and its digest compared with every configured
// digest, each comparison in constant time and all of them made whatever
// matches, so that the time taken tells nothing of how near a guess came.
// Hashing and comparing are OpenSSL's (SHA256, CRYPTO_memcmp).
//
// A KeyRing is built once at start-up and never changes; any number of
// request threads may use it at once. RequireKey's handler holds the ring,
// its per-key handlers and its counters, and keeps no per-request state.
#ifndef LARKSPUR_INTERNAL_DELIVERY_AUTH_AUTH_H_
#define LARKSPUR_INTERNAL_DELIVERY_AUTH_AUTH_H_

#include <array>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "pkg/http/header.h"
#include "pkg/http/server.h"
#include "pkg/metrics/metrics.h"

namespace auth {

// Why a request presents no configured key.
enum class Failure {
  kNone,
  kMissing,    // no Authorization field
  kMalformed,  // not one field of the form "Bearer <token>"
  kUnknown,    // a token whose digest is not configured
};

class KeyRing {
 public:
  // The digests of keys, which config::CheckAccess has found to be 64 hex
  // digits each.
  explicit KeyRing(const std::vector<config::APIKey>& keys);

  // The index in keys of the key that header's Authorization field
  // presents, or -1 with *why set. The scheme is matched without regard to
  // case and is followed by one or more spaces, then the token: one or
  // more of the characters A-Z a-z 0-9 - . _ ~ + / and any trailing "=".
  int Find(const http::Header& header, Failure* why) const;

 private:
  std::vector<std::array<unsigned char, 32>> digests_;
};

// The token of an Authorization value "Bearer <token>", or an empty view
// when the value has another form.
std::string_view BearerToken(std::string_view value);

// The handler in front of the API when it has keys: a request presenting
// keys[i] goes on to per_key[i] (one for each key, in order); any other
// goes to rejected, its body unread. With instruments, rejections are
// counted in larkspur_api_unauthorized_total{reason} (missing, malformed,
// unknown); none is logged, so that a stream of bad keys costs no disk.
http::Handler RequireKey(const std::vector<config::APIKey>& keys,
                         std::vector<http::Handler> per_key,
                         http::Handler rejected,
                         metrics::Instruments instruments);

// Answers 401 {"status":401,"message":"Unauthorized"} with
// "WWW-Authenticate: Bearer", reading nothing of the body.
http::Handler Unauthorized();

}  // namespace auth

#endif  // LARKSPUR_INTERNAL_DELIVERY_AUTH_AUTH_H_
