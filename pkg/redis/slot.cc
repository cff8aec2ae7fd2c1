#include "pkg/redis/slot.h"

#include <array>
#include <cstddef>
#include <utility>

namespace redis {
namespace {

constexpr std::array<uint16_t, 256> MakeTable() {
  std::array<uint16_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                : static_cast<uint16_t>(crc << 1);
    }
    table[static_cast<size_t>(i)] = crc;
  }
  return table;
}

constexpr std::array<uint16_t, 256> kTable = MakeTable();

constexpr uint16_t Update(uint16_t crc, uint8_t byte) {
  return static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ byte) & 0xff]);
}

// The CRC16 of the two bytes of m, high byte first.
constexpr uint16_t CRC16Pair(uint16_t m) {
  return Update(Update(0, static_cast<uint8_t>(m >> 8)),
                static_cast<uint8_t>(m & 0xff));
}

// With an initial value of 0 the CRC of a two-byte message is a linear,
// invertible map of its 16 bits. Gauss-Jordan elimination over GF(2) on the
// images of the 16 one-bit messages yields, for each bit b, the message
// whose CRC is exactly 1 << b; a CRC value's preimage is then the XOR of
// those messages for its set bits.
constexpr std::array<uint16_t, 16> PreimageBasis() {
  std::array<uint16_t, 16> image{}, message{};
  for (size_t i = 0; i < 16; ++i) {
    message[i] = static_cast<uint16_t>(1u << i);
    image[i] = CRC16Pair(message[i]);
  }
  for (size_t b = 0; b < 16; ++b) {
    size_t pivot = b;
    while (((image[pivot] >> b) & 1) == 0) ++pivot;
    std::swap(image[pivot], image[b]);
    std::swap(message[pivot], message[b]);
    for (size_t k = 0; k < 16; ++k) {
      if (k != b && ((image[k] >> b) & 1) != 0) {
        image[k] ^= image[b];
        message[k] ^= message[b];
      }
    }
  }
  return message;
}

constexpr std::array<uint16_t, 16> kPreimage = PreimageBasis();

// The two-byte message whose CRC16 is crc.
uint16_t Preimage(uint16_t crc) {
  uint16_t m = 0;
  for (size_t b = 0; b < 16; ++b) {
    if (((crc >> b) & 1) != 0) m ^= kPreimage[b];
  }
  return m;
}

}  // namespace

uint16_t CRC16(std::string_view data) {
  uint16_t crc = 0;
  for (char c : data) crc = Update(crc, static_cast<uint8_t>(c));
  return crc;
}

std::string_view HashTag(std::string_view key) {
  size_t open = key.find('{');
  if (open == std::string_view::npos) return key;
  size_t close = key.find('}', open + 1);
  if (close == std::string_view::npos || close == open + 1) return key;
  return key.substr(open + 1, close - open - 1);
}

int KeySlot(std::string_view key) { return CRC16(HashTag(key)) % kSlots; }

std::string SlotTag(int slot) {
  slot = ((slot % kSlots) + kSlots) % kSlots;
  // Four CRC values fall in each slot (the two top bits are free); for
  // every slot one of the first three has a preimage without '}' (the
  // tests check them all), so the loop returns before it ends.
  for (int high = 0; high < 4; ++high) {
    uint16_t m = Preimage(static_cast<uint16_t>(slot | (high << 14)));
    char tag[2] = {static_cast<char>(m >> 8), static_cast<char>(m & 0xFF)};
    if (tag[0] != '}' && tag[1] != '}') return std::string(tag, 2);
  }
  return {};  // not reached
}

}  // namespace redis
