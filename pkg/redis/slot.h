// Hash slots of a Redis Cluster.
//
// A cluster divides its key space into 16384 slots; a key's slot is the
// CRC16 (the XMODEM variant: polynomial 0x1021, initial value 0, no
// reflection) of the key modulo 16384. When the key holds a hash tag, only
// the tag is hashed: the bytes between the first "{" and the first "}"
// after it, provided there is at least one byte between them. So
// "{+15551234567}:attempts" lies in the slot of "+15551234567", and "{x}a"
// in that of "{x}b"; but a key that holds braces itself, such as
// "+1{555}0100", hashes only "555". Pure functions; no state.
#ifndef LARKSPUR_PKG_REDIS_SLOT_H_
#define LARKSPUR_PKG_REDIS_SLOT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace redis {

inline constexpr int kSlots = 16384;

// CRC16/XMODEM of data.
uint16_t CRC16(std::string_view data);

// The part of key that is hashed: its hash tag, or the whole key.
std::string_view HashTag(std::string_view key);

// The slot of key, 0 to kSlots - 1.
int KeySlot(std::string_view key);

// Two bytes, neither of them '}', whose CRC16 falls in slot: written as
// "{" + SlotTag(slot) + "}" into a key that has no '{' before it, they make
// that key's hash tag and put the key in slot whatever else it holds (the
// braces of a phone number included).
std::string SlotTag(int slot);

}  // namespace redis

#endif  // LARKSPUR_PKG_REDIS_SLOT_H_
