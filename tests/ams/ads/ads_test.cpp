// ADS protocol base: golden bytes of every request and response body, the length-check table of
// incoming requests, confirmation acceptance and decoding, and the default indications.
#include "ams/ads/Ads.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The parts of one send operation, kept so that a test can compare them after the call.
struct Sent {
  char kind;  // 'q' request, 'f' forward, 'r' response
  AmsAddr_ target, source;
  uint32_t invokeId;
  uint16_t cmd;
  Bytes body;
};

// Records what the protocol base hands to its three send operations, and every indication and
// confirmation as a line of text.
class Recorder : public CAds {
 public:
  std::vector<Sent> sent;
  std::vector<std::string> calls;
  // Makes AdsAlloc return null, which lets a test reach the out-of-memory paths of the protocol
  // base without using up memory.
  bool failAlloc = false;
  // Returned by all three send operations. The message is recorded first, so a send that "fails"
  // still appears in `sent`.
  int sendResult = 0;

  // Requests and responses are given no source address, so a default one fills the field; only a
  // forward records a real source.
  int AdsRequest(const AmsAddr_& t, uint32_t id, uint16_t cmd, uint32_t n, void* b) override {
    return Record('q', t, AmsAddr_(), id, cmd, n, b);
  }
  int AdsForward(const AmsAddr_& t, const AmsAddr_& s, uint32_t id, uint16_t cmd, uint32_t n,
                 void* b) override {
    return Record('f', t, s, id, cmd, n, b);
  }
  int AdsResponse(const AmsAddr_& t, uint32_t id, uint16_t cmd, uint32_t n, void* b) override {
    return Record('r', t, AmsAddr_(), id, cmd, n, b);
  }
  void* AdsAlloc(uint32_t size) override { return failAlloc ? nullptr : CAds::AdsAlloc(size); }

  void AdsReadDeviceInfoCon(const AmsAddr_&, uint32_t id, uint32_t r, char* name,
                            AdsVersion v) override {
    // The name is turned into a string up to its zero byte, so the base has to hand over a
    // terminated text even when the 16 bytes on the wire have no terminator.
    Call("info", id, r, name ? name : "(null)", v.version, v.revision, v.build);
  }
  void AdsWriteControlCon(const AmsAddr_&, uint32_t id, uint32_t r) override { Call("wc", id, r); }
  void AdsReadStateCon(const AmsAddr_&, uint32_t id, uint32_t r, uint16_t a, uint16_t d) override {
    Call("state", id, r, "", a, d);
  }
  void AdsWriteCon(const AmsAddr_&, uint32_t id, uint32_t r) override { Call("write", id, r); }
  void AdsReadCon(const AmsAddr_&, uint32_t id, uint32_t r, uint32_t n, void* d) override {
    // Null data is shown as "(null)", which keeps a failed read apart from a successful read of no
    // bytes, shown as an empty text.
    Call("read", id, r, d ? std::string(static_cast<char*>(d), n) : "(null)", n);
  }
  void AdsReadWriteCon(const AmsAddr_&, uint32_t id, uint32_t r, uint32_t n, void* d) override {
    Call("rw", id, r, d ? std::string(static_cast<char*>(d), n) : "(null)", n);
  }
  void AdsAddDeviceNotificationCon(const AmsAddr_&, uint32_t id, uint32_t r, uint32_t h) override {
    Call("add", id, r, "", h);
  }
  void AdsDelDeviceNotificationCon(const AmsAddr_&, uint32_t id, uint32_t r) override {
    Call("del", id, r);
  }
  void AdsDeviceNotificationCon(const AmsAddr_&, uint32_t id, uint32_t r) override {
    Call("note", id, r);
  }

  // Builds the line that the tables compare literally: name, invoke id, result, text in brackets,
  // three numbers. A read confirmation with id 5 and data "abc" gives "read 5 0 [abc] 3 0 0", so a
  // change of this format breaks the expected texts of both tables.
  void Call(const char* what, uint32_t id, uint32_t r, const std::string& text = "", long a = 0,
            long b = 0, long c = 0) {
    calls.push_back(std::string(what) + " " + std::to_string(id) + " " + std::to_string(r) + " [" +
                    text + "] " + std::to_string(a) + " " + std::to_string(b) + " " +
                    std::to_string(c));
  }

 private:
  int Record(char kind, const AmsAddr_& t, const AmsAddr_& s, uint32_t id, uint16_t cmd, uint32_t n,
             void* b) {
    // Copies the body, so the record does not depend on the sender's buffer after the call. A null
    // body is stored as an empty one.
    const uint8_t* p = static_cast<const uint8_t*>(b);
    sent.push_back({kind, t, s, id, cmd, p ? Bytes(p, p + n) : Bytes()});
    return sendResult;
  }
};

// A server that records its indications instead of answering.
class Server : public Recorder {
 public:
  void AdsReadInd(const AmsAddr_&, uint32_t id, uint32_t g, uint32_t o, uint32_t n) override {
    // An indication has no result, so the second number is 0 here; some of the other indications
    // use that place for a value of their own, such as the read length of ReadWrite or the handle
    // of Del.
    Call("Read", id, 0, "", g, o, n);
  }
  void AdsWriteInd(const AmsAddr_&, uint32_t id, uint32_t g, uint32_t o, uint32_t n,
                   void* d) override {
    Call("Write", id, 0, std::string(static_cast<char*>(d), n), g, o, n);
  }
  void AdsReadWriteInd(const AmsAddr_&, uint32_t id, uint32_t g, uint32_t o, uint32_t rn,
                       uint32_t wn, void* d) override {
    Call("ReadWrite", id, rn, std::string(static_cast<char*>(d), wn), g, o, wn);
  }
  void AdsWriteControlInd(const AmsAddr_&, uint32_t id, uint16_t a, uint16_t s, uint32_t n,
                          void* d) override {
    Call("WriteControl", id, 0, std::string(static_cast<char*>(d), n), a, s, n);
  }
  void AdsAddDeviceNotificationInd(const AmsAddr_&, uint32_t id, uint32_t g, uint32_t o,
                                   AdsNotificationAttrib at) override {
    // The reserved bytes are folded into one sum to fit the text. Four words of 9 give 36, and a
    // sum of 0 shows that the bytes were cleared.
    int reservedSum = 0;
    for (uint8_t x : at.reserved) reservedSum += x;
    Call("Add", id, at.cbLength,
         std::to_string(at.nTransMode) + "/" + std::to_string(at.nMaxDelay) + "/" +
             std::to_string(at.nCycleTime) + "/" + std::to_string(reservedSum),
         g, o);
  }
  void AdsDelDeviceNotificationInd(const AmsAddr_&, uint32_t id, uint32_t h) override {
    Call("Del", id, h);
  }
  void AdsDeviceNotificationInd(const AmsAddr_&, uint32_t id, uint32_t n,
                                AdsNotificationStream* s) override {
    Call("Note", id, n, std::string(reinterpret_cast<char*>(s), n));
  }
  void AdsReadDeviceInfoInd(const AmsAddr_&, uint32_t id) override { Call("Info", id, 0); }
  void AdsReadStateInd(const AmsAddr_&, uint32_t id) override { Call("State", id, 0); }
};

// Writes 32-bit words lowest byte first, independent of the code under test: 1796 (0x704) becomes
// 04 07 00 00.
Bytes Le(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return b;
}

// Takes the bytes by value, so the argument stays unchanged, and appends the text without a
// terminating zero.
Bytes Cat(Bytes a, const std::string& s) {
  a.insert(a.end(), s.begin(), s.end());
  return a;
}

const AmsAddr_ kTarget("5.6.7.8.1.1", 10000);
const AmsAddr_ kSource("1.2.3.4.1.1", 851);

}  // namespace

// Sends the nine commands in the order of their numbers, first as requests and then as forwards,
// and holds both against the same expected bodies.
TEST(AdsPack, RequestAndForwardGoldenBytes) {
  Recorder a;
  AdsNotificationAttrib attrib{};
  attrib.cbLength = 4;
  attrib.nTransMode = ADSTRANS_SERVERONCHA;
  attrib.nMaxDelay = 100;
  attrib.nCycleTime = 200;
  // Marks the last reserved byte, to show that all 16 reach the wire. It lands at offset 39 of the
  // body: 8 bytes of group and offset, 16 of attributes, then index 15.
  attrib.reserved[15] = 0xEE;
  // The stream is passed on as plain bytes with a length, so four letters do in place of a real
  // stream.
  const AdsNotificationStream* stream = reinterpret_cast<const AdsNotificationStream*>("STRM");

  EXPECT_EQ(a.AdsReadDeviceInfoReq(kTarget, 1), 0);
  EXPECT_EQ(a.AdsReadReq(kTarget, 2, 0x4020, 8, 16), 0);
  EXPECT_EQ(a.AdsWriteReq(kTarget, 3, 0xF005, 0x10, 3, "abc"), 0);
  EXPECT_EQ(a.AdsReadStateReq(kTarget, 4), 0);
  EXPECT_EQ(a.AdsWriteControlReq(kTarget, 5, ADSSTATE_RUN, 7, 2, "xy"), 0);
  EXPECT_EQ(a.AdsAddDeviceNotificationReq(kTarget, 6, 0x4020, 4, attrib), 0);
  EXPECT_EQ(a.AdsDelDeviceNotificationReq(kTarget, 7, 0x1234), 0);
  EXPECT_EQ(a.AdsDeviceNotificationReq(kTarget, 8, 4, stream), 0);
  EXPECT_EQ(a.AdsReadWriteReq(kTarget, 9, 0xF003, 0, 4, 5, "hello"), 0);

  Bytes addBody = Le({0x4020, 4, 4, 4, 100, 200, 0, 0, 0, 0});
  addBody[39] = 0xEE;
  // Entry i belongs to command i + 1. Commands 1 and 4 have no body. WriteControl begins with two
  // 16-bit states and a 32-bit length, so its head is 8 bytes rather than a row of full words.
  const Bytes want[] = {
      {},
      Le({0x4020, 8, 16}),
      Cat(Le({0xF005, 0x10, 3}), "abc"),
      {},
      Cat(Bytes{5, 0, 7, 0, 2, 0, 0, 0}, "xy"),
      addBody,
      Le({0x1234}),
      Cat(Le({4}), "STRM"),
      Cat(Le({0xF003, 0, 4, 5}), "hello"),
  };
  ASSERT_EQ(a.sent.size(), 9u);
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(a.sent[i].kind, 'q');
    // The calls above use the command number as invoke id too, so both fields are checked against
    // i + 1.
    EXPECT_EQ(a.sent[i].cmd, i + 1);
    EXPECT_EQ(a.sent[i].invokeId, i + 1);
    EXPECT_EQ(a.sent[i].target, kTarget);
    EXPECT_EQ(a.sent[i].body, want[i]) << "command " << i + 1;
  }

  // A forward differs from a request only in the source address it carries; the bodies must be
  // byte for byte the same.
  Recorder f;
  f.AdsReadDeviceInfoFrw(kTarget, kSource, 1);
  f.AdsReadFrw(kTarget, kSource, 2, 0x4020, 8, 16);
  f.AdsWriteFrw(kTarget, kSource, 3, 0xF005, 0x10, 3, "abc");
  f.AdsReadStateFrw(kTarget, kSource, 4);
  f.AdsWriteControlFrw(kTarget, kSource, 5, ADSSTATE_RUN, 7, 2, "xy");
  f.AdsAddDeviceNotificationFrw(kTarget, kSource, 6, 0x4020, 4, attrib);
  f.AdsDelDeviceNotificationFrw(kTarget, kSource, 7, 0x1234);
  f.AdsDeviceNotificationFrw(kTarget, kSource, 8, 4, stream);
  f.AdsReadWriteFrw(kTarget, kSource, 9, 0xF003, 0, 4, 5, "hello");
  ASSERT_EQ(f.sent.size(), 9u);
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(f.sent[i].kind, 'f');
    EXPECT_EQ(f.sent[i].source, kSource);
    EXPECT_EQ(f.sent[i].body, want[i]) << "command " << i + 1;
  }
}

TEST(AdsPack, ResponseGoldenBytes) {
  Recorder a;
  // The name field holds 16 bytes with its terminator, so this name must be cut to 15 characters,
  // "A name longer t", and one zero.
  EXPECT_EQ(a.AdsReadDeviceInfoRes(kSource, 1, 0, "A name longer than 15", AdsVersion{3, 1, 4024}),
            0);
  EXPECT_EQ(a.AdsReadRes(kSource, 2, 0, 3, "abc"), 0);
  EXPECT_EQ(a.AdsWriteRes(kSource, 3, 1796), 0);
  EXPECT_EQ(a.AdsReadStateRes(kSource, 4, 0, ADSSTATE_RUN, 0x1234), 0);
  EXPECT_EQ(a.AdsWriteControlRes(kSource, 5, 0), 0);
  EXPECT_EQ(a.AdsAddDeviceNotificationRes(kSource, 6, 0, 77), 0);
  EXPECT_EQ(a.AdsDelDeviceNotificationRes(kSource, 7, 1812), 0);
  EXPECT_EQ(a.AdsReadWriteRes(kSource, 9, 0, 2, "ok"), 0);

  // The result comes first, then version 3, revision 1 and build 4024 (0x0FB8, sent as B8 0F),
  // then the name: 24 bytes in all.
  Bytes info = Cat(Bytes{0, 0, 0, 0, 3, 1, 0xB8, 0x0F}, "A name longer t");
  info.push_back(0);
  const Bytes want[] = {
      info,       Cat(Le({0, 3}), "abc"),
      Le({1796}), Bytes{0, 0, 0, 0, 5, 0, 0x34, 0x12},
      Le({0}),    Le({0, 77}),
      Le({1812}), Cat(Le({0, 2}), "ok"),
  };
  // Command 8 is left out, since a device notification has no response; the index is therefore not
  // the command number here.
  const uint16_t cmds[] = {1, 2, 3, 4, 5, 6, 7, 9};
  ASSERT_EQ(a.sent.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(a.sent[i].kind, 'r');
    EXPECT_EQ(a.sent[i].cmd, cmds[i]);
    EXPECT_EQ(a.sent[i].target, kSource);
    EXPECT_EQ(a.sent[i].body, want[i]) << "command " << cmds[i];
  }
}

TEST(AdsPack, NullDataAndMemoryErrors) {
  Recorder a;
  // A length above 0 with null data is refused with 1857 before anything is sent.
  EXPECT_EQ(a.AdsWriteReq(kTarget, 1, 1, 2, 5, nullptr), 1857);
  EXPECT_EQ(a.AdsWriteControlReq(kTarget, 1, 5, 0, 1, nullptr), 1857);
  EXPECT_EQ(a.AdsReadWriteReq(kTarget, 1, 1, 2, 3, 4, nullptr), 1857);
  EXPECT_EQ(a.AdsWriteFrw(kTarget, kSource, 1, 1, 2, 5, nullptr), 1857);
  EXPECT_EQ(a.AdsReadWriteFrw(kTarget, kSource, 1, 1, 2, 3, 4, nullptr), 1857);
  EXPECT_EQ(a.AdsDeviceNotificationReq(kTarget, 1, 8, nullptr), 1857);
  // Responses are refused in the same way, without the short error answer that follows when memory
  // runs out; the empty `sent` below proves both.
  EXPECT_EQ(a.AdsReadRes(kSource, 1, 0, 10, nullptr), 1857);
  EXPECT_EQ(a.AdsReadWriteRes(kSource, 1, 0, 10, nullptr), 1857);
  EXPECT_TRUE(a.sent.empty());
  // Length 0 with no data is a valid empty body.
  EXPECT_EQ(a.AdsWriteReq(kTarget, 2, 1, 2, 0, nullptr), 0);
  // Only the 12-byte head remains: group 1, offset 2, length 0.
  EXPECT_EQ(a.sent.back().body, Le({1, 2, 0}));

  // A body that cannot be allocated: requests fail with 1802, Read responses send {1802, 0}.
  Recorder m;
  m.failAlloc = true;
  EXPECT_EQ(m.AdsWriteReq(kTarget, 1, 1, 2, 3, "abc"), 1802);
  EXPECT_TRUE(m.sent.empty());
  // The caller gets 1802 although the short answer itself was sent with result 0. AdsAlloc still
  // returns null at this point, so that answer cannot depend on it.
  EXPECT_EQ(m.AdsReadRes(kSource, 9, 0, 3, "abc"), 1802);
  ASSERT_EQ(m.sent.size(), 1u);
  EXPECT_EQ(m.sent[0].body, Le({1802, 0}));
  // The short answer keeps the invoke id, by which the requester matches it to its request.
  EXPECT_EQ(m.sent[0].invokeId, 9u);

  // AdsResponse itself out of memory: the short answer follows.
  Recorder r;
  r.sendResult = 1802;
  EXPECT_EQ(r.AdsReadWriteRes(kSource, 3, 0, 2, "ok"), 1802);
  // The recorder keeps a message before it returns the error, so entry 0 is the full answer that
  // failed and entry 1 the short one.
  ASSERT_EQ(r.sent.size(), 2u);
  EXPECT_EQ(r.sent[1].body, Le({1802, 0}));
  // Other send results are passed through without a second answer.
  Recorder e;
  // Stands for a send error other than 1802.
  e.sendResult = 18;
  EXPECT_EQ(e.AdsReadRes(kSource, 3, 0, 2, "ok"), 18);
  EXPECT_EQ(e.sent.size(), 1u);
}

TEST(AdsIndication, LengthCheckTable) {
  // One incoming request and its outcome. An expected text means one indication, an empty text
  // means accepted but without an indication, and null means refused. A body longer than its
  // length field says is accepted and cut: length 3 with "abcdef" delivers "abc". A length of
  // 0xFFFFFFFF must be refused without wrapping: 12 + 0xFFFFFFFF is 11 in 32 bits and would seem
  // to fit a body of 15 bytes.
  struct Case {
    uint16_t cmd;
    Bytes body;
    const char* expect;  // null: dropped without an answer
  } cases[] = {
      {1, {}, "Info 7 0 [] 0 0 0"},
      {4, {}, "State 7 0 [] 0 0 0"},
      {2, Le({0x4020, 8, 16}), "Read 7 0 [] 16416 8 16"},
      {2, Bytes(11, 0), nullptr},
      {3, Cat(Le({1, 2, 3}), "abc"), "Write 7 0 [abc] 1 2 3"},
      {3, Cat(Le({1, 2, 3}), "abcdef"), "Write 7 0 [abc] 1 2 3"},
      {3, Cat(Le({1, 2, 100}), std::string(50, 'x')), nullptr},
      {3, Cat(Le({1, 2, 0xFFFFFFFF}), "abc"), nullptr},
      {3, Le({1, 2}), nullptr},
      {5, Cat(Bytes{5, 0, 1, 0, 2, 0, 0, 0}, "xy"), "WriteControl 7 0 [xy] 5 1 2"},
      {5, Cat(Bytes{5, 0, 1, 0, 3, 0, 0, 0}, "xy"), nullptr},
      {5, Bytes(7, 0), nullptr},
      {6, Le({1, 2, 4, 3, 10, 20, 9, 9, 9, 9}), "Add 7 4 [3/10/20/36] 1 2 0"},
      {6, Le({1, 2, 4, 3, 10, 20}), "Add 7 4 [3/10/20/0] 1 2 0"},
      {6, Cat(Le({1, 2, 4, 3, 10, 20}), "zzzzzzz"), "Add 7 4 [3/10/20/0] 1 2 0"},
      {6, Bytes(23, 0), nullptr},
      {7, Le({0x55}), "Del 7 85 [] 0 0 0"},
      {7, Bytes(3, 0), nullptr},
      {8, Cat(Le({3}), "abc"), "Note 7 3 [abc] 0 0 0"},
      {8, Cat(Le({4}), "abc"), nullptr},
      {8, Bytes(3, 0), nullptr},
      {9, Cat(Le({1, 2, 8, 3}), "abc"), "ReadWrite 7 8 [abc] 1 2 3"},
      {9, Cat(Le({1, 2, 8, 4}), "abc"), nullptr},
      {9, Bytes(15, 0), nullptr},
      {10, {}, ""},  // passes the check, ignored by the dispatch
      {0, {}, ""},
  };
  for (const Case& c : cases) {
    Server s;
    // The body sits at the end of a heap block of its own size, so a read past it is caught
    // by the sanitizers.
    std::unique_ptr<uint8_t[]> block(new uint8_t[c.body.size() + 1]);
    // An empty vector may return a null pointer, which memcpy must not be given even for 0 bytes.
    if (!c.body.empty()) std::memcpy(block.get(), c.body.data(), c.body.size());
    // The invoke id 7 comes back as the first number of the expected texts.
    bool ok = s.AdsDispatchIndication(kSource, 7, c.cmd, static_cast<uint32_t>(c.body.size()),
                                      block.get());
    EXPECT_EQ(ok, c.expect != nullptr) << "cmd " << c.cmd << " len " << c.body.size();
    // The second test tells the empty text, accepted but ignored, from a real expectation.
    if (c.expect && *c.expect) {
      ASSERT_EQ(s.calls.size(), 1u) << "cmd " << c.cmd;
      EXPECT_EQ(s.calls[0], c.expect);
    } else {
      EXPECT_TRUE(s.calls.empty()) << "cmd " << c.cmd << " len " << c.body.size();
    }
    // The server's handlers do not answer, so a message here could only come from the dispatch
    // itself; a refused request must stay without a response.
    EXPECT_TRUE(s.sent.empty());
  }
  Server s;
  // A null body is refused even for a command that needs no data. The same command with length 0
  // and a valid pointer is accepted in the table above.
  EXPECT_FALSE(s.AdsDispatchIndication(kSource, 1, 1, 0, nullptr));
  EXPECT_TRUE(s.calls.empty());
}

// An add request may come with 24 bytes, without the 16 reserved ones, while its handler takes the
// full attributes. The missing part is filled in a buffer of the caller.
TEST(AdsIndication, IndicationDataWidensShortNotificationRequests) {
  Bytes body = Le({1, 2, 4, 3, 10, 20});
  uint8_t out[40];
  // A fill other than zero shows that the last 16 bytes are really cleared and not just left as
  // they were.
  std::memset(out, 0xCC, sizeof(out));
  void* r = CAds::AdsIndicationData(6, 24, body.data(), out, sizeof(out));
  EXPECT_EQ(r, out);
  EXPECT_EQ(Bytes(out, out + 24), body);
  EXPECT_EQ(Bytes(out + 24, out + 40), Bytes(16, 0));
  // The widened request needs 40 bytes (24 + 16), so a buffer one byte short gives null instead of
  // a partial copy, and so does a missing buffer.
  EXPECT_EQ(CAds::AdsIndicationData(6, 24, body.data(), out, 39), nullptr);
  EXPECT_EQ(CAds::AdsIndicationData(6, 24, body.data(), nullptr, 40), nullptr);
  // A body that needs no widening is returned in place, so no buffer is required.
  EXPECT_EQ(CAds::AdsIndicationData(2, 12, body.data(), nullptr, 0), body.data());
}

TEST(AdsIndication, DefaultServerAnswers) {
  // The plain recorder leaves the indications to the base class, so what ends up in `sent` is the
  // base's own answer.
  Recorder a;
  // Gives a command without data a valid pointer, since a null body is refused.
  uint8_t none[1] = {};
  a.AdsDispatchIndication(kSource, 1, 1, 0, none);
  // Result 1793 and a version of zeros come before the name. Its 14 characters end at byte 22, and
  // the resize pads the 16-byte name field to a total of 24.
  Bytes info = Cat(Le({1793, 0}), "NO_NAME_DEVICE");
  info.resize(24, 0);
  ASSERT_EQ(a.sent.size(), 1u);
  EXPECT_EQ(a.sent[0].body, info);
  EXPECT_EQ(a.sent[0].target, kSource);

  // Returns the newest answer; it needs at least one message in `sent`, which the assertion above
  // ensures.
  auto last = [&]() { return a.sent.back().body; };
  // The next four steps depend on their order, as the state is kept in the object. State 15 is
  // accepted and reads back as 15; state 2 is refused with 1793, and the read after it still gives
  // 15.
  Bytes wc15 = {15, 0, 0, 0, 0, 0, 0, 0};
  a.AdsDispatchIndication(kSource, 2, 5, 8, wc15.data());
  EXPECT_EQ(last(), Le({0}));
  a.AdsDispatchIndication(kSource, 3, 4, 0, wc15.data());
  EXPECT_EQ(last(), (Bytes{0, 0, 0, 0, 15, 0, 0, 0}));
  Bytes wc2 = {2, 0, 0, 0, 0, 0, 0, 0};
  a.AdsDispatchIndication(kSource, 4, 5, 8, wc2.data());
  EXPECT_EQ(last(), Le({1793}));
  a.AdsDispatchIndication(kSource, 5, 4, 0, wc2.data());
  EXPECT_EQ(last(), (Bytes{0, 0, 0, 0, 15, 0, 0, 0}));

  // Serves two commands: Read takes the first 12 bytes as group 1, offset 2, length 3, and
  // ReadWrite takes all 16, with a write length of 0. Both answers carry a data length of 0 after
  // the error.
  Bytes rw = Le({1, 2, 3, 0});
  a.AdsDispatchIndication(kSource, 6, 2, 12, rw.data());
  EXPECT_EQ(last(), Le({1793, 0}));
  a.AdsDispatchIndication(kSource, 7, 9, 16, rw.data());
  EXPECT_EQ(last(), Le({1793, 0}));
  a.AdsDispatchIndication(kSource, 8, 3, 12, Le({1, 2, 0}).data());
  EXPECT_EQ(last(), Le({1793}));
  // Zeros make a valid body for the three commands below: an add request with empty attributes,
  // the handle 0, and a notification stream of length 0.
  Bytes add(40, 0);
  a.AdsDispatchIndication(kSource, 9, 6, 40, add.data());
  EXPECT_EQ(last(), Le({1793, 0}));
  a.AdsDispatchIndication(kSource, 10, 7, 4, add.data());
  EXPECT_EQ(last(), Le({1793}));
  size_t n = a.sent.size();
  a.AdsDispatchIndication(kSource, 11, 8, 4, add.data());
  EXPECT_EQ(a.sent.size(), n);  // DeviceNotification has no response
}

TEST(AdsConfirmation, AcceptanceAndDecoding) {
  // One confirmation with its transport error. With an error of 0 the body must be complete and
  // its first word is the result; with another error the body may be empty, and the handler gets
  // that error as the result, with zeros or null for the rest. The version word 0x0FB80103 is sent
  // as 03 01 B8 0F and decodes to 3, 1, 4024. As for requests, a data length of 0xFFFFFFFF must
  // not wrap: 8 more gives 7, which would seem to fit 10 bytes.
  struct Case {
    uint16_t cmd;
    int amsError;
    Bytes body;
    const char* expect;  // null: dropped
  } cases[] = {
      {1, 0, Cat(Le({0, 0x0FB80103}), "0123456789ABCDEF"), "info 5 0 [0123456789ABCDEF] 3 1 4024"},
      {1, 0, Cat(Le({0, 0x0FB80103}), "Dev"), nullptr},
      {1, 1861, {}, "info 5 1861 [(null)] 0 0 0"},
      {2, 0, Cat(Le({0, 3}), "abc"), "read 5 0 [abc] 3 0 0"},
      {2, 0, Cat(Le({0, 4}), "ab"), nullptr},  // 10 bytes, length field 4
      {2, 0, Cat(Le({0, 0xFFFFFFFF}), "ab"), nullptr},
      {2, 0, Le({0}), nullptr},
      {2, 1861, {}, "read 5 1861 [(null)] 0 0 0"},
      {9, 0, Cat(Le({1796, 2}), "ok"), "rw 5 1796 [ok] 2 0 0"},
      {9, 0, Bytes(7, 0), nullptr},
      {9, 6, {}, "rw 5 6 [(null)] 0 0 0"},
      {3, 0, Le({1796}), "write 5 1796 [] 0 0 0"},
      {3, 0, Bytes(3, 0), nullptr},
      {4, 0, Bytes{0, 0, 0, 0, 5, 0, 0x34, 0x12}, "state 5 0 [] 5 4660 0"},
      {4, 0, Bytes(7, 0), nullptr},
      {4, 7, {}, "state 5 7 [] 0 0 0"},
      {5, 0, Le({0}), "wc 5 0 [] 0 0 0"},
      {6, 0, Le({0, 99}), "add 5 0 [] 99 0 0"},
      {6, 0, Le({0}), nullptr},
      {6, 1861, {}, "add 5 1861 [] 0 0 0"},
      {7, 0, Le({1812}), "del 5 1812 [] 0 0 0"},
      {8, 0, Le({0}), "note 5 0 [] 0 0 0"},
      {8, 0, {}, nullptr},
      {12, 0, {}, ""},  // accepted, ignored
  };
  for (const Case& c : cases) {
    Recorder a;
    std::unique_ptr<uint8_t[]> block(new uint8_t[c.body.size() + 1]);
    if (!c.body.empty()) std::memcpy(block.get(), c.body.data(), c.body.size());
    uint32_t len = static_cast<uint32_t>(c.body.size());
    // The check is a static function apart from the decoding, so a caller can drop a bad
    // confirmation before it touches an object.
    bool ok = CAds::AdsConfirmationDataOk(c.cmd, c.amsError, len, block.get());
    EXPECT_EQ(ok, c.expect != nullptr) << "cmd " << c.cmd << " len " << len;
    // AdsConfirmation is not told the length of the body, so it may only be called once the check
    // has accepted the data.
    if (!ok) continue;
    a.AdsConfirmation(kTarget, 5, c.cmd, c.amsError, block.get());
    if (*c.expect) {
      ASSERT_EQ(a.calls.size(), 1u);
      EXPECT_EQ(a.calls[0], c.expect);
    } else {
      EXPECT_TRUE(a.calls.empty());
    }
  }
  // A null body counts as missing data, whatever length is given with it, unless a transport error
  // makes the body unnecessary, as in the next line.
  EXPECT_FALSE(CAds::AdsConfirmationDataOk(2, 0, 8, nullptr));
  EXPECT_TRUE(CAds::AdsConfirmationDataOk(2, 1861, 0, nullptr));
}
