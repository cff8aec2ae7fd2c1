// The first PDU that the process builds is the first bind_transceiver, and
// it carries sequence number 1. A binary of its own, so that no other test
// has advanced the process-wide counter.
#include <gtest/gtest.h>

#include <future>

#include "internal/infrastructure/session.h"
#include "tests/internal/infrastructure/fake_smsc.h"

namespace smpp {
namespace {

TEST(FirstBind, CarriesSequenceNumberOne) {
  std::promise<std::pair<uint32_t, uint32_t>> got;
  simtest::FakeSMSC fake([&got](simtest::FakeConn& c, int index) {
    errors::Result<PDU> bind = c.Read();
    if (index == 0 && bind.ok()) {
      got.set_value({bind->command_id(), bind->sequence_number()});
      c.AnswerBind(*bind);
    }
    while (c.Read().ok()) {
    }
  });
  ASSERT_TRUE(fake.ok());
  SMPPSession s(fake.addr(), "user", "secret");
  s.Open();
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto [id, seq] = f.get();
  EXPECT_EQ(id, kBindTransceiver);
  EXPECT_EQ(seq, 1u);
}

}  // namespace
}  // namespace smpp
