#include "pkg/redis/client.h"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "pkg/redis/cluster.h"
#include "pkg/redis/sentinel.h"

namespace redis {
namespace {

using errors::Error;
using errors::Result;

Options Normalized(Options options) {
  Normalize(options);
  return options;
}

}  // namespace

Client::Client(Options options) : options_(Normalized(std::move(options))) {
  if (!options_.cluster.empty()) {
    router_ = NewClusterRouter(options_);
  } else if (!options_.sentinels.empty()) {
    router_ = NewSentinelRouter(options_);
  } else {
    node_ = std::make_unique<NodeClient>(options_);
  }
}

std::shared_ptr<Client> NewClient(Options options) {
  return std::make_shared<Client>(std::move(options));
}

std::vector<Reply> Client::Exchange(std::span<const Command> cmds,
                                    bool arrays) {
  if (!options_.on_command) return Run(cmds, arrays);
  const auto start = std::chrono::steady_clock::now();
  std::vector<Reply> replies = Run(cmds, arrays);
  const auto took = std::chrono::steady_clock::now() - start;
  for (size_t i = 0; i < cmds.size(); ++i) {
    CommandResult result = CommandResult::kFailed;
    switch (replies[i].type) {
      case ReplyType::kValue:
      case ReplyType::kArray:
        result = CommandResult::kOK;
        break;
      case ReplyType::kNil:
        result = CommandResult::kNil;
        break;
      case ReplyType::kErrorReply:
        result = CommandResult::kErrorReply;
        break;
      case ReplyType::kBroken:
        break;
    }
    options_.on_command(cmds[i].empty() ? std::string_view() : cmds[i][0],
                        result, took);
  }
  return replies;
}

Result<std::string> Client::Do(std::span<const std::string_view> args) {
  Command cmd(args.begin(), args.end());
  return Value(std::move(Exchange(std::span(&cmd, 1))[0]));
}

Result<std::string> Client::Ping() {
  if (!router_) return Do({"ping"});
  if (Error e = router_->Ping(); !e.ok()) return e;
  return std::string("PONG");
}

Error Client::Close() { return router_ ? router_->Close() : node_->Close(); }

Replicated Client::DoReplicated(std::span<const std::string_view> args) {
  if (options_.wait_replicas <= 0) return Replicated{Do(args), Error()};
  std::string replicas = std::to_string(options_.wait_replicas);
  std::string timeout = std::to_string(options_.wait_timeout.count());
  Command cmds[] = {Command(args.begin(), args.end()),
                    {"wait", replicas, timeout}};
  std::vector<Reply> replies = Exchange(cmds);
  Replicated out{Value(std::move(replies[0])), Error()};
  const Reply& wait = replies[1];
  if (wait.type != ReplyType::kValue) {
    out.acked = wait.err;
    return out;
  }
  int64_t acked = -1;
  std::from_chars(wait.value.data(), wait.value.data() + wait.value.size(),
                  acked);
  if (acked < options_.wait_replicas) {
    out.acked = Error::New(
        "redis: wait_replicas: " + wait.value + " of " + replicas +
        " replicas acknowledged the write within " + timeout + " ms");
  }
  return out;
}

Error Client::Set(std::string_view key, std::string_view value,
                  std::chrono::seconds ttl) {
  std::string seconds = std::to_string(ttl.count());
  std::string_view args[] = {"set", key, value, "ex", seconds};
  Replicated r = DoReplicated(args);
  return r.reply.ok() ? r.acked : r.reply.error();
}

}  // namespace redis
