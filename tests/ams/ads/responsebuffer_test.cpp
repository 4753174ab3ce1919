// Answers built in a response buffer: the frame that leaves carries the same bytes as the usual
// copying path, it is the buffer's own frame only where the buffer belongs to the sending port and
// the data is the buffer's, and every other use of such data is copied.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ams/ads/Ads.h"
#include "ams/ads/AdsEndpoint.h"
#include "ams/ads/AdsResponseBuffer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An ADS endpoint on a port whose sends are recorded (bytes and frame address).
class Endpoint : public CAds, public CAmsPort {
 public:
  std::vector<Bytes> frames;
  std::vector<const void*> addresses;

  bool AmsSend(AmsCmd* f) override {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(f);
    frames.emplace_back(p, p + sizeof(AmsHead) + f->head.cbData);
    addresses.push_back(f);
    return true;
  }
  void AmsReceive(AmsCmd*) override {}
  AmsCmd* AmsAlloc(int size) override { return static_cast<AmsCmd*>(std::malloc(size)); }
  void AmsFree(AmsCmd* f) override { std::free(f); }
  int AdsRequest(const AmsAddr_&, uint32_t, uint16_t, uint32_t, void*) override { return 1; }
  int AdsForward(const AmsAddr_&, const AmsAddr_&, uint32_t, uint16_t, uint32_t, void*) override {
    return 1;
  }
  int AdsResponse(const AmsAddr_& t, uint32_t id, uint16_t cmd, uint32_t n, void* b) override {
    return AdsSendBody(*this, t, nullptr, id, cmd, AMSCMDSF_ADSCMD | AMSCMDSF_RESPONSE, n, b);
  }
};

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// The frame the usual path sends for a ReadWrite answer of `data`.
Bytes Copied(const AmsAddr_& to, const Bytes& data) {
  Endpoint e;
  e.AdsReadWriteRes(to, 9, 0, static_cast<uint32_t>(data.size()), data.data());
  return e.frames.at(0);
}

TEST(AdsResponseBuffer, AnswersFromTheBufferCarryTheBytesOfTheCopyingPath) {
  AmsAddr_ to;
  to.port = 851;
  for (uint32_t n : {1u, 4096u, 65536u}) {
    Bytes data = Pattern(n, static_cast<uint8_t>(n));
    Endpoint e;
    {
      CAdsResponseBuffer buf(e, n + 16);
      ASSERT_TRUE(buf);
      std::memcpy(buf.Data(), data.data(), n);
      ASSERT_EQ(e.AdsReadWriteRes(to, 9, 0, n, buf.Data()), 0);
      ASSERT_EQ(e.frames.size(), 1u);
      // Sent from the buffer's own frame: header, result and length lie in front of the data.
      EXPECT_EQ(e.addresses[0], buf.Data() - sizeof(AmsHead) - sizeof(AdsReadResHead));
    }
    EXPECT_EQ(e.frames[0], Copied(to, data)) << n << " bytes";
  }
}

TEST(AdsResponseBuffer, OtherUsesOfItsDataAreCopied) {
  AmsAddr_ to;
  to.port = 851;
  Bytes data = Pattern(1000, 3);
  Endpoint owner, other;
  CAdsResponseBuffer buf(owner, 1000);
  ASSERT_TRUE(buf);
  std::memcpy(buf.Data(), data.data(), data.size());
  Bytes tail(data.begin() + 1, data.end());
  struct Case {
    const char* what;
    Endpoint& port;
    const uint8_t* at;
    const Bytes& expect;
  } cases[] = {
      {"answer on another port", other, buf.Data(), data},
      {"data inside the buffer, not at its start", owner, buf.Data() + 1, tail},
  };
  for (const Case& c : cases) {
    c.port.frames.clear();
    ASSERT_EQ(c.port.AdsReadWriteRes(to, 9, 0, static_cast<uint32_t>(c.expect.size()), c.at), 0);
    ASSERT_EQ(c.port.frames.size(), 1u) << c.what;
    EXPECT_NE(c.port.addresses[0], buf.Data() - 40) << c.what;
    EXPECT_EQ(c.port.frames[0], Copied(to, c.expect)) << c.what;
  }
  // The buffer's data were not touched by those answers.
  EXPECT_EQ(Bytes(buf.Data(), buf.Data() + data.size()), data);

  // A nested buffer hides the outer one: an answer of the outer data is copied.
  {
    CAdsResponseBuffer inner(owner, 8);
    owner.frames.clear();
    ASSERT_EQ(owner.AdsReadWriteRes(to, 9, 0, 1000, buf.Data()), 0);
    EXPECT_EQ(owner.frames.at(0), Copied(to, data));
  }
  // With the inner one gone the outer is used again.
  owner.addresses.clear();
  ASSERT_EQ(owner.AdsReadWriteRes(to, 9, 0, 1000, buf.Data()), 0);
  EXPECT_EQ(owner.addresses.at(0), buf.Data() - 40);
}

TEST(AdsResponseBuffer, NoFrameBeyondTheFrameBound) {
  Endpoint e;
  CAdsResponseBuffer buf(e, AMS_MAX_FRAME_SIZE);
  EXPECT_FALSE(buf);
  EXPECT_EQ(buf.Data(), nullptr);
}

}  // namespace
