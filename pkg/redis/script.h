// Script: a Lua script that the Redis server runs atomically, addressed by
// the SHA-1 digest of its body.
//
// Run sends "evalsha" with the digest, the keys and the arguments; when the
// server does not know the script yet (after a restart, or on a server that
// never saw it) it answers "NOSCRIPT ...", and Run sends the body once with
// "eval", which also leaves the script cached on the server. A script
// reaches only the keys it is given, so that a cluster can tell from them
// where it runs.
//
// RunReplicated does the same through Client::DoReplicated: with
// wait_replicas set, each "evalsha" or "eval" is followed by "wait" in the
// same write, for scripts that store or delete what must survive a
// failover.
//
// A Script is immutable after construction; Run may be called from any
// number of threads at once.
#ifndef LARKSPUR_PKG_REDIS_SCRIPT_H_
#define LARKSPUR_PKG_REDIS_SCRIPT_H_

#include <initializer_list>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/redis/client.h"

namespace redis {

class Script {
 public:
  explicit Script(std::string body);

  const std::string& body() const { return body_; }
  // The digest in lower-case hexadecimal, as the server names the script.
  const std::string& sha1() const { return sha1_; }

  // The script's reply (one value, as Client::Do returns it), or the
  // client's error: an error raised by the script comes back as the
  // server's error reply.
  errors::Result<std::string> Run(
      Client& client, std::initializer_list<std::string_view> keys,
      std::initializer_list<std::string_view> args) const;
  // Run, each try followed by the client's "wait" (see DoReplicated); the
  // reply and acknowledgement of the try that ran the script, or of the
  // failed one. Without wait_replicas the bytes are those of Run.
  Replicated RunReplicated(Client& client,
                           std::initializer_list<std::string_view> keys,
                           std::initializer_list<std::string_view> args) const;

 private:
  // "evalsha" and the digest, the key count, the keys and the arguments
  // through send; once more with "eval" and the body after NOSCRIPT.
  template <typename Send>
  auto Call(Send send, std::initializer_list<std::string_view> keys,
            std::initializer_list<std::string_view> args) const;

  std::string body_;
  std::string sha1_;
};

// The SHA-1 digest of data in lower-case hexadecimal.
std::string Sha1Hex(std::string_view data);

}  // namespace redis

#endif  // LARKSPUR_PKG_REDIS_SCRIPT_H_
