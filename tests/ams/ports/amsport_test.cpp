// AMS port base: header building, switching, copying, the default answer to unhandled frames and
// the port name rules.
#include "ams/ports/AmsPort.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A port whose frames come from the heap and whose sends are recorded.
class TestPort : public CAmsPort {
 public:
  using CAmsPort::CAmsPort;
  std::vector<std::vector<uint8_t>> sent;
  // Only successful allocations are counted, so equal counters at the end of a test mean that no
  // frame leaked.
  int allocs = 0, frees = 0;
  bool failAlloc = false;

  // Records the header plus cbData bytes, so cbData must not exceed what the frame really holds.
  // The frame isn't freed here; it stays with the caller.
  bool AmsSend(AmsCmd* f) override {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(f);
    sent.emplace_back(p, p + sizeof(AmsHead) + f->head.cbData);
    return true;
  }
  void AmsReceive(AmsCmd*) override {}
  // The size covers header and data together, and the memory comes back uninitialised.
  AmsCmd* AmsAlloc(int size) override {
    if (failAlloc) return nullptr;
    ++allocs;
    return static_cast<AmsCmd*>(std::malloc(static_cast<size_t>(size)));
  }
  void AmsFree(AmsCmd* f) override {
    ++frees;
    std::free(f);
  }
};

std::vector<uint8_t> Raw(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

}  // namespace

TEST(AmsPort, MakeHeadGoldenBytes) {
  TestPort port(851, "Plc", AMSPORT_TYPE_R3, 4);
  AmsAddr_ own("1.2.3.4.1.1", 851);
  // AmsMakeHead takes the source from the port's own address, so this must be set before the
  // header is built.
  port.AmsSetAddr(own);
  AmsHead h;
  port.AmsMakeHead(h, 2, 12, AmsAddr_("5.6.7.8.1.1", 10000), 0x11223344, 0, AMSCMDSF_ADSCMD);
  const std::vector<uint8_t> want = {5, 6, 7, 8,    1,    1, 0x10, 0x27, 1,    2,   3,
                                     4, 1, 1, 0x53, 0x03, 2, 0,    4,    0,    12,  0,
                                     0, 0, 0, 0,    0,    0, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(Raw(&h, 32), want);

  AmsHead h2;
  AmsNetId_ id;
  id = "5.6.7.8.1.1";
  port.AmsMakeHead(h2, 2, 12, id, 10000, 0x11223344, 0, AMSCMDSF_ADSCMD);
  EXPECT_EQ(Raw(&h2, 32), want);

  AmsHead h3;
  // The static form gets the source as an argument and needs no port object. Its flags come out as
  // 4 | 1 = 5.
  CAmsPort::AmsMakeHead(h3, 9, 1, AmsAddr_("5.6.7.8.1.1", 10000), AmsAddr_("9.9.9.9.1.1", 32905), 7,
                        1861, AMSCMDSF_ADSCMD | AMSCMDSF_RESPONSE);
  EXPECT_EQ(h3.source, AmsAddr_("9.9.9.9.1.1", 32905));
  EXPECT_EQ(h3.errCode, 1861u);
  EXPECT_EQ(h3.stateFlags, 5);
}

TEST(AmsPort, SwitchTargetAndResponse) {
  TestPort port;
  AmsHead h;
  CAmsPort::AmsMakeHead(h, 2, 0, AmsAddr_("5.6.7.8.1.1", 10000), AmsAddr_("1.2.3.4.1.1", 851), 42,
                        0, AMSCMDSF_ADSCMD);
  AmsHead s = h;
  // Switching swaps the two addresses and adds the response bit, turning flags 4 into 5.
  port.AmsSwitchTarget(s);
  EXPECT_EQ(s.target, AmsAddr_("1.2.3.4.1.1", 851));
  EXPECT_EQ(s.source, AmsAddr_("5.6.7.8.1.1", 10000));
  EXPECT_EQ(s.stateFlags, 5);
  // The state flags lie between these two ranges and are left out because they change. The 12
  // bytes from cbData on cover the length, the error code and the invoke id.
  EXPECT_EQ(Raw(&s.cmdId, 2), Raw(&h.cmdId, 2));
  EXPECT_EQ(Raw(&s.cbData, 12), Raw(&h.cbData, 12));

  AmsCmd* f = port.AmsAlloc(32);
  f->head = h;
  // The response reuses the request frame: it is switched in place, sent, and still owned by the
  // caller, who frees it below.
  EXPECT_TRUE(port.AmsResponse(f, 1808));
  ASSERT_EQ(port.sent.size(), 1u);
  AmsHead out;
  std::memcpy(&out, port.sent[0].data(), 32);
  EXPECT_EQ(out.target, AmsAddr_("1.2.3.4.1.1", 851));
  EXPECT_EQ(out.errCode, 1808u);
  EXPECT_TRUE(port.AmsIsResponseCommand(f));
  port.AmsFree(f);
}

TEST(AmsPort, CopiesHonourSizes) {
  TestPort port;
  AmsCmd* src = port.AmsAlloc(32 + 100);
  std::memset(static_cast<void*>(src), 0, 132);
  src->head.cbData = 100;
  for (int i = 0; i < 100; ++i) src->Data()[i] = static_cast<uint8_t>(i);

  // The size argument is the whole frame, so 40 bytes leave 40 - 32 = 8 for data, and the copy's
  // cbData is lowered to match.
  AmsCmd* c = port.AmsAllocCopy(src, 40);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->head.cbData, 8u);
  EXPECT_EQ(Raw(c->Data(), 8), Raw(src->Data(), 8));
  port.AmsFree(c);

  AmsCmd* full = port.AmsAllocCopy(src);
  EXPECT_EQ(full->head.cbData, 100u);
  EXPECT_EQ(Raw(full, 132), Raw(src, 132));
  port.AmsFree(full);

  // A copy bigger than the source copies only the source's bytes.
  src->head.cbData = 4;
  AmsCmd* big = port.AmsAllocCopy(src, 64);
  // The copy's cbData follows the requested size, 64 - 32 = 32, not the source's 4. Only the first
  // four data bytes are compared, as the source defines no more.
  EXPECT_EQ(big->head.cbData, 32u);
  EXPECT_EQ(Raw(big->Data(), 4), Raw(src->Data(), 4));
  port.AmsFree(big);

  AmsCmd* head = port.AmsAllocCopyHead(src, 48);
  EXPECT_EQ(head->head.cbData, 16u);
  port.AmsFree(head);
  EXPECT_EQ(port.AmsAllocCopy(src, 31), nullptr);  // smaller than a header

  // Without a size argument the copy is a bare header, so cbData must drop to 0, and the response
  // bit is already set.
  AmsCmd* sw = port.AmsAllocCopyHeadAndSwitchTarget(src);
  EXPECT_EQ(sw->head.cbData, 0u);
  EXPECT_EQ(sw->head.stateFlags & 1, 1);
  port.AmsFree(sw);

  port.failAlloc = true;
  EXPECT_EQ(port.AmsAllocCopy(src, 40), nullptr);
  EXPECT_EQ(port.AmsAllocCopyHead(src, 40), nullptr);
  EXPECT_EQ(port.AmsAllocCopyHeadAndSwitchTarget(src), nullptr);
  port.failAlloc = false;
  port.AmsFree(src);
  EXPECT_EQ(port.allocs, port.frees);
}

TEST(AmsPort, DispatchAnswersUnhandledFramesOnce) {
  TestPort port;
  // The frame lives in the test's own buffer, so dispatching must not free it; the answer needs a
  // frame of its own from AmsAlloc.
  std::vector<uint8_t> buf(32 + 8, 0);
  AmsCmd* f = reinterpret_cast<AmsCmd*>(buf.data());
  CAmsPort::AmsMakeHead(f->head, 77, 8, AmsAddr_("5.6.7.8.1.1", 300), AmsAddr_("1.2.3.4.1.1", 851),
                        3, 0, 0);
  port.AmsDispatch(f);
  ASSERT_EQ(port.sent.size(), 1u);
  AmsHead a;
  std::memcpy(&a, port.sent[0].data(), 32);
  // The answer is a header only: the 8 data bytes of the request aren't sent back, while command
  // and invoke id are kept so that the sender can match it.
  EXPECT_EQ(port.sent[0].size(), 32u);
  EXPECT_EQ(a.errCode, 11u);
  EXPECT_EQ(a.cbData, 0u);
  EXPECT_EQ(a.cmdId, 77);
  EXPECT_EQ(a.invokeId, 3u);
  EXPECT_EQ(a.target, AmsAddr_("1.2.3.4.1.1", 851));
  EXPECT_EQ(a.stateFlags, 1);
  EXPECT_EQ(port.allocs, port.frees);

  // A frame that already carries this error gets no answer. Otherwise two ports could go on
  // answering each other's errors.
  f->head.errCode = 11;
  port.AmsDispatch(f);
  EXPECT_EQ(port.sent.size(), 1u);
  port.failAlloc = true;
  // The error is cleared again so that the failed allocation is the only reason left for not
  // answering.
  f->head.errCode = 0;
  port.AmsDispatch(f);  // no memory: nothing sent, no crash
  EXPECT_EQ(port.sent.size(), 1u);
}

TEST(AmsPort, ConstructionAndNames) {
  TestPort d;
  EXPECT_EQ(d.AmsGetPortType(), -1);
  EXPECT_EQ(d.AmsGetPort(), 0);
  EXPECT_FALSE(d.AmsPortConnected());
  EXPECT_EQ(d.AmsGetLastError(), 0u);
  EXPECT_STREQ(d.GetPortName(), "");
  // The dot is added only between two parts, so appending to an empty name gives just the suffix.
  EXPECT_STREQ(d.AppendPortName("AdsSync"), "AdsSync");

  TestPort p(851, std::string(40, 'n').c_str(), AMSPORT_TYPE_R3, 0x14);
  EXPECT_EQ(std::string(p.GetPortName()), std::string(30, 'n'));
  EXPECT_EQ(p.AmsGetPort(), 851);
  EXPECT_EQ(p.GetPortFlags(), 0x14u);

  EXPECT_STREQ(p.SetPortName("Client"), "Client");
  EXPECT_STREQ(p.AppendPortName("AdsSync"), "Client.AdsSync");
  // Null is handed back as the result but leaves the stored name unchanged, as the last check of
  // this group shows.
  EXPECT_EQ(p.SetPortName(nullptr), nullptr);
  EXPECT_EQ(p.AppendPortName(nullptr), nullptr);
  EXPECT_STREQ(p.GetPortName(), "Client.AdsSync");

  std::string n29(29, 'a');
  p.SetPortName(n29.c_str());
  // With 29 of 30 characters used, a dot would fit but no character after it, so nothing is
  // appended.
  EXPECT_EQ(std::string(p.AppendPortName("x")), n29);
  std::string n20(20, 'b');
  p.SetPortName(n20.c_str());
  // 20 characters and the dot leave room for 9 of the suffix's 16, which fills the name to exactly
  // 30.
  EXPECT_EQ(std::string(p.AppendPortName("0123456789ABCDEF")), n20 + ".012345678");
  EXPECT_EQ(std::strlen(p.GetPortName()), 30u);
  p.SetPortName("");
  EXPECT_EQ(std::string(p.AppendPortName(std::string(40, 'c').c_str())), std::string(30, 'c'));
}
