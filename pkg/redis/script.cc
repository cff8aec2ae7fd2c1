#include "pkg/redis/script.h"

#include <array>
#include <cstdint>
#include <vector>

namespace redis {
namespace {

// n must be from 1 to 31, since shifting a 32-bit value by 32 is undefined; the callers use 1, 5
// and 30.
uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// One 64-byte block into the state h (FIPS 180-4, section 6.1.2).
void Sha1Block(std::array<uint32_t, 5>& h, const unsigned char* p) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    // Each byte is widened first, because a plain unsigned char would promote to int and could
    // overflow when shifted by 24. The words are big-endian on any host.
    w[i] = uint32_t{p[4 * i]} << 24 | uint32_t{p[4 * i + 1]} << 16 |
           uint32_t{p[4 * i + 2]} << 8 | uint32_t{p[4 * i + 3]};
  }
  for (int i = 16; i < 80; ++i) {
    w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32_t t = Rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = t;
  }
  // Adding to the old state, modulo 2^32, chains the blocks, so they must be processed in message
  // order.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

bool IsNoScript(const errors::Error& err) {
  return err.text().starts_with("NOSCRIPT ");
}

// The script's reply within what a try returned.
const errors::Result<std::string>& ReplyOf(
    const errors::Result<std::string>& r) {
  return r;
}
const errors::Result<std::string>& ReplyOf(const Replicated& r) {
  return r.reply;
}

}  // namespace

std::string Sha1Hex(std::string_view data) {
  std::array<uint32_t, 5> h = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476,
                               0xC3D2E1F0};
  // The message, a 0x80 byte, zeros up to 56 bytes modulo 64, and the
  // message length in bits as a big-endian 64-bit number.
  std::string padded(data);
  // A 3-byte message fills one block (3 + 1 + 52 + 8 = 64). One of 56 bytes has no room left for
  // the length and takes two.
  padded += static_cast<char>(0x80);
  while (padded.size() % 64 != 56) padded += '\0';
  uint64_t bits = uint64_t{data.size()} * 8;
  for (int i = 7; i >= 0; --i) {
    padded += static_cast<char>((bits >> (8 * i)) & 0xFF);
  }
  for (size_t off = 0; off < padded.size(); off += 64) {
    Sha1Block(h, reinterpret_cast<const unsigned char*>(padded.data() + off));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint32_t word : h) {
    // Eight digits per word, highest first, keep leading zeros, so the result is always 40
    // characters long.
    for (int shift = 28; shift >= 0; shift -= 4) {
      out += kHex[(word >> shift) & 0xF];
    }
  }
  return out;
}

Script::Script(std::string body)
    : body_(std::move(body)), sha1_(Sha1Hex(body_)) {}

template <typename Send>
auto Script::Call(Send send, std::initializer_list<std::string_view> keys,
                  std::initializer_list<std::string_view> args) const {
  std::string numkeys = std::to_string(keys.size());
  std::vector<std::string_view> command;
  command.reserve(3 + keys.size() + args.size());
  command.push_back("evalsha");
  command.push_back(sha1_);
  command.push_back(numkeys);
  command.insert(command.end(), keys.begin(), keys.end());
  command.insert(command.end(), args.begin(), args.end());
  auto got = send(command);
  const errors::Result<std::string>& reply = ReplyOf(got);
  if (reply.ok() || !IsNoScript(reply.error())) return got;
  command[0] = "eval";
  command[1] = body_;
  return send(command);
}

errors::Result<std::string> Script::Run(
    Client& client, std::initializer_list<std::string_view> keys,
    std::initializer_list<std::string_view> args) const {
  return Call([&](std::span<const std::string_view> c) { return client.Do(c); },
              keys, args);
}

Replicated Script::RunReplicated(
    Client& client, std::initializer_list<std::string_view> keys,
    std::initializer_list<std::string_view> args) const {
  return Call(
      [&](std::span<const std::string_view> c) {
        return client.DoReplicated(c);
      },
      keys, args);
}

}  // namespace redis
