// Hash slots and the slot map, against values that a real cluster node
// gives ("cluster keyslot") and CLUSTER NODES replies as nodes write them.
#include "pkg/redis/slot.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/redis/client.h"
#include "pkg/redis/slot_map.h"
#include "tests/support/redis_server.h"

namespace redis {
namespace {

TEST(CRC16Test, CheckValueOfTheXmodemVariant) {
  EXPECT_EQ(CRC16("123456789"), 0x31C3);
  EXPECT_EQ(CRC16(""), 0);
}

struct SlotCase {
  std::string key;
  std::string tag;  // what is hashed
  int slot;         // as redis-server 7.0 computes it
};

// The expected slots come from "cluster keyslot" on a cluster node.
const SlotCase kSlotCases[] = {
    {"", "", 0},
    {"123456789", "123456789", 12739},
    {"foo", "foo", 12182},
    {"bar", "bar", 5061},
    {"hello", "hello", 866},
    {"+15551234567", "+15551234567", 13064},
    {"{+15551234567}", "+15551234567", 13064},
    {"{user1000}.following", "user1000", 3443},
    {"{user1000}.followers", "user1000", 3443},
    // An empty tag hashes the whole key.
    {"foo{}{bar}", "foo{}{bar}", 8363},
    {"{}", "{}", 15257},
    // The tag ends at the first "}" after the first "{".
    {"foo{{bar}}zap", "{bar", 4015},
    {"foo{bar}{zap}", "bar", 5061},
    {"+1{555}1234567", "555", 12995},
    {"{+1555}:attempts", "+1555", 3285},
    // No closing brace, or one only before the opening one.
    {"{", "{", 4092},
    {"a{b", "a{b", 13340},
    {"}{x}", "x", 16287},
    // Bytes are hashed as they are, whatever their value.
    {"\xff\xfe", "\xff\xfe", 3374},
    {"\xef\xbf\xbd", "\xef\xbf\xbd", 13381},
    {"a\r\nb", "a\r\nb", 3608},
    {"{\xff}x", "\xff", 7920},
};

TEST(KeySlotTest, MatchesTheServer) {
  for (const SlotCase& c : kSlotCases) {
    SCOPED_TRACE("key " + c.key);
    EXPECT_EQ(HashTag(c.key), c.tag);
    EXPECT_EQ(KeySlot(c.key), c.slot);
  }
}

// --- CLUSTER NODES ---

// A 3-primary, 3-replica cluster as node 7000 reports it, with slot 5461
// being moved from 7001 to 7002.
constexpr std::string_view kNodes =
    "e7d1eecce10fd6bb5eb35b9f99a514335d9ba9ca 127.0.0.1:7000@17000 "
    "myself,master - 0 0 1 connected 0-5460\r\n"
    "67ed2db8d677e59ec4a4cefb06858cf2a1a89fa1 127.0.0.1:7001@17001 master - "
    "0 1426238316232 2 connected 5461-10922 [5461->-292f8b36]\n"
    "292f8b365bb7edb5e285caf0b7e6ddc7265d2f4f 127.0.0.1:7002@17002,host2 "
    "master - 0 1426238317741 3 connected 10923-16383 [5461-<-67ed2db8]\n"
    "6ec23923021cf3ffec47632106199cb7f496ce01 127.0.0.1:7003@17003 slave "
    "e7d1eecce10fd6bb5eb35b9f99a514335d9ba9ca 0 1426238316232 1 connected\n"
    "824fe116063bc5fcf9f4ffd895bc17aee7731ac3 127.0.0.1:7004@17004 "
    "slave,fail? 67ed2db8d677e59ec4a4cefb06858cf2a1a89fa1 0 1426238317741 2 "
    "connected\n"
    "aaaa 127.0.0.1:7005@17005 handshake - 0 0 0 connected\n";

TEST(SlotMapTest, PrimariesServeTheirRanges) {
  auto map = SlotMap::Parse(kNodes, "127.0.0.1:7000");
  ASSERT_TRUE(map.ok()) << map.error().text();
  struct {
    int slot;
    const char* addr;
  } cases[] = {{0, "127.0.0.1:7000"},     {5460, "127.0.0.1:7000"},
               {5461, "127.0.0.1:7001"},  {10922, "127.0.0.1:7001"},
               {10923, "127.0.0.1:7002"}, {16383, "127.0.0.1:7002"}};
  for (auto c : cases) {
    const std::string* addr = map->PrimaryOf(c.slot);
    ASSERT_NE(addr, nullptr) << c.slot;
    EXPECT_EQ(*addr, c.addr) << c.slot;
  }
  EXPECT_EQ(map->PrimaryOf(-1), nullptr);
  EXPECT_EQ(map->PrimaryOf(kSlots), nullptr);
  EXPECT_EQ(map->Primaries(),
            (std::vector<std::string>{"127.0.0.1:7000", "127.0.0.1:7001",
                                      "127.0.0.1:7002"}));
  // The node in handshake is left out; the others are kept with roles.
  ASSERT_EQ(map->nodes().size(), 5u);
  EXPECT_FALSE(map->nodes()[3].primary);
  EXPECT_FALSE(map->nodes()[4].failed);  // "fail?" is not yet agreed
}

TEST(SlotMapTest, GapsAndSingleSlots) {
  auto map = SlotMap::Parse(
      "a 10.0.0.1:6379@16379 master - 0 0 1 connected 1 3-4\n"
      "b :6380@16380 myself,master - 0 0 2 connected 100\n"
      "c ::1:6381@16381 master,fail - 0 0 3 connected 200-200\n",
      "10.0.0.9:6380");
  ASSERT_TRUE(map.ok()) << map.error().text();
  EXPECT_EQ(map->PrimaryOf(0), nullptr);
  EXPECT_EQ(*map->PrimaryOf(1), "10.0.0.1:6379");
  EXPECT_EQ(map->PrimaryOf(2), nullptr);
  EXPECT_EQ(*map->PrimaryOf(4), "10.0.0.1:6379");
  EXPECT_EQ(*map->PrimaryOf(100), "10.0.0.9:6380");  // the node asked
  EXPECT_EQ(*map->PrimaryOf(200), "[::1]:6381");
  EXPECT_TRUE(map->nodes()[2].failed);
}

TEST(SlotMapTest, RefusesWhatItCannotRead) {
  struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "redis: cluster nodes reply lists no slots"},
      {"a 127.0.0.1:7000@17000 master - 0 0 1 connected\n",
       "redis: cluster nodes reply lists no slots"},
      {"a 127.0.0.1:7000@17000 master - 0 0 1\n",
       "redis: bad cluster nodes line: a 127.0.0.1:7000@17000 master - 0 0 1"},
      {"a 127.0.0.1@17000 master - 0 0 1 connected 0-1\n",
       "redis: bad cluster nodes line: a 127.0.0.1@17000 master - 0 0 1 "
       "connected 0-1"},
      {"a 127.0.0.1:0@1 master - 0 0 1 connected 0-1\n",
       "redis: bad cluster nodes line: a 127.0.0.1:0@1 master - 0 0 1 "
       "connected 0-1"},
      {"a 127.0.0.1:7000@17000 master - 0 0 1 connected 0-16384\n",
       "redis: bad cluster nodes line: a 127.0.0.1:7000@17000 master - 0 0 1 "
       "connected 0-16384"},
      {"a 127.0.0.1:7000@17000 master - 0 0 1 connected 9-3\n",
       "redis: bad cluster nodes line: a 127.0.0.1:7000@17000 master - 0 0 1 "
       "connected 9-3"},
      {"a 127.0.0.1:7000@17000 master - 0 0 1 connected x\n",
       "redis: bad cluster nodes line: a 127.0.0.1:7000@17000 master - 0 0 1 "
       "connected x"},
  };
  for (const auto& c : cases) {
    auto map = SlotMap::Parse(c.text, "127.0.0.1:7000");
    ASSERT_FALSE(map.ok()) << c.text;
    EXPECT_EQ(map.error().text(), c.error);
  }
}

TEST(ParseRedirectTest, MovedAndAsk) {
  struct {
    std::string text;
    std::optional<Redirect> want;
  } cases[] = {
      {"MOVED 3999 127.0.0.1:6381", Redirect{false, 3999, "127.0.0.1:6381"}},
      {"ASK 3999 127.0.0.1:6381", Redirect{true, 3999, "127.0.0.1:6381"}},
      {"MOVED 0 :6390", Redirect{false, 0, "10.1.1.1:6390"}},
      {"MOVED 16383 ::1:7000", Redirect{false, 16383, "[::1]:7000"}},
      {"MOVED 16384 127.0.0.1:6381", std::nullopt},
      {"MOVED 12 127.0.0.1", std::nullopt},
      {"MOVED 12", std::nullopt},
      {"ASKING 1 127.0.0.1:1", std::nullopt},
      {"moved 1 127.0.0.1:1", std::nullopt},
      {"CLUSTERDOWN The cluster is down", std::nullopt},
      {"READONLY You can't write against a read only replica.", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRedirect(c.text, "10.1.1.1:6379"), c.want) << c.text;
  }
}

// --- Slot tags ---

TEST(SlotTagTest, EverySlot) {
  for (int slot = 0; slot < kSlots; ++slot) {
    std::string tag = SlotTag(slot);
    ASSERT_EQ(tag.size(), 2u) << slot;
    ASSERT_EQ(tag.find('}'), std::string::npos) << slot;
    ASSERT_EQ(CRC16(tag) % kSlots, slot);
    // Behind a brace-free prefix, the tag decides the slot whatever the
    // rest of the key holds.
    for (const SlotCase& c : kSlotCases) {
      ASSERT_EQ(KeySlot("k{" + tag + "}" + c.key), slot) << slot << c.key;
    }
  }
}

// What a server in cluster mode computes for keys made with slot tags.
TEST(SlotTagTest, AgreesWithTheServer) {
  testsupport::RedisServer server(
      {"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf"});
  ASSERT_TRUE(server.Start().ok()) << server.dir();
  Options o;
  o.addr = server.address();
  o.pool_size = 1;
  Client client(o);
  for (int i = 0; i < 300; ++i) {
    std::string rest = i < static_cast<int>(std::size(kSlotCases))
                           ? kSlotCases[i].key
                           : "+1" + std::to_string(i * 7919) + "}{";
    std::string key =
        "\xff"
        "attempts{" +
        SlotTag(i * 53) + "}" + rest;
    errors::Result<std::string> got = client.Do({"cluster", "keyslot", key});
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, std::to_string(KeySlot(key))) << key;
    EXPECT_EQ(KeySlot(key), (i * 53) % kSlots);
  }
}

}  // namespace
}  // namespace redis
