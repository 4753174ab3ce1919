// The add-route record: a written record reads back as it was written, the TLS fields travel
// masked, and every length that reaches beyond the record is refused before it is read.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "ams/defs/AdsDef.h"
#include "transport/routes/AdsSysAddRemote.h"

namespace {

AmsNetId_ Id(const char* text) {
  AmsNetId_ id;
  id = text;
  return id;
}

AddRemoteRecord Full() {
  AddRemoteRecord r;
  r.netId = Id("10.1.2.3.1.1");
  r.transport = 1;
  r.flags = MV_ADDROUTE_TLS | MV_ADDROUTE_REMOTE_NETID | MV_ADDROUTE_UNIDIRECTIONAL;
  r.timeout = 5000;
  r.maxFragment = 1400;
  r.address = "192.168.7.9";
  r.name = "Plc1";
  r.subRoutes = {{Id("10.1.2.4.1.1"), "Sub1"}, {Id("10.1.2.5.1.1"), "Second"}};
  r.hasTls = true;
  r.tls.flags = (MV_TLS_KIND_PSK << 4) | MV_ADDROUTE_TLS_CASE_SENSITIVE;
  r.tls.field[1] = {'S', 't', 'a', 't', 'i', 'o', 'n', '1', 0};
  r.tls.field[2] = {'p', 'w', 0};
  r.tls.field[3] = {1, 2, 3};
  r.hasRemoteNetId = true;
  r.remoteNetId = Id("5.1.2.3.1.1");
  return r;
}

TEST(AddRemoteRecordTest, WrittenRecordReadsBackWithItsSections) {
  AddRemoteRecord in = Full();
  std::vector<uint8_t> bytes = BuildAdsSysAddRemote(in);
  // The identity is not readable in the record: the TLS fields are masked.
  std::string raw(bytes.begin(), bytes.end());
  EXPECT_EQ(raw.find("Station1"), std::string::npos);
  std::vector<uint8_t> copy = bytes;

  AddRemoteRecord out;
  ASSERT_EQ(ParseAdsSysAddRemote(bytes.data(), bytes.size(), out), 0u);
  EXPECT_EQ(bytes, copy);  // the caller's record is left as it was
  EXPECT_EQ(out.netId, in.netId);
  EXPECT_EQ(out.flags, in.flags);
  EXPECT_EQ(out.timeout, 5000u);
  EXPECT_EQ(out.maxFragment, 1400u);
  EXPECT_EQ(out.address, "192.168.7.9");
  EXPECT_EQ(out.name, "Plc1");
  ASSERT_EQ(out.subRoutes.size(), 2u);
  EXPECT_EQ(out.subRoutes[1].name, "Second");
  EXPECT_EQ(out.subRoutes[1].netId, Id("10.1.2.5.1.1"));
  ASSERT_TRUE(out.hasTls);
  EXPECT_EQ(out.tls.Kind(), MV_TLS_KIND_PSK);
  EXPECT_EQ(out.tls.Text(1), "Station1");
  EXPECT_EQ(out.tls.Text(2), "pw");
  EXPECT_EQ(out.tls.field[3], (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_TRUE(out.hasRemoteNetId);
  EXPECT_EQ(out.remoteNetId, Id("5.1.2.3.1.1"));

  // A field the record leaves empty (a self-signed record without a user) reads as no text.
  in.tls.field[1].clear();
  bytes = BuildAdsSysAddRemote(in);
  AddRemoteRecord empty;
  ASSERT_EQ(ParseAdsSysAddRemote(bytes.data(), bytes.size(), empty), 0u);
  EXPECT_TRUE(empty.tls.field[1].empty());
  EXPECT_EQ(empty.tls.Text(1), "");
}

TEST(AddRemoteRecordTest, MaskDependsOnTheRecordButNotOnItsSectionBits) {
  AddRemoteRecord a = Full();
  std::vector<uint8_t> one = BuildAdsSysAddRemote(a);
  a.name = "Plc2";
  std::vector<uint8_t> other = BuildAdsSysAddRemote(a);
  // The same identity is masked differently in another record.
  size_t tls = 44 + 12 + 5 + 2 * 24 + 5 + 7 + 16;
  EXPECT_NE(memcmp(one.data() + tls, other.data() + tls, 9), 0);
  // Flipping 0x10 in the head changes no unmasked byte.
  uint32_t flags;
  memcpy(&flags, one.data() + 8, 4);
  flags |= MV_ADDROUTE_OWN_FILE;
  memcpy(one.data() + 8, &flags, 4);
  AddRemoteRecord out;
  ASSERT_EQ(ParseAdsSysAddRemote(one.data(), one.size(), out), 0u);
  EXPECT_EQ(out.tls.Text(1), "Station1");
}

TEST(AddRemoteRecordTest, RemoteNetIdFollowsTheSubRoutesWithoutTls) {
  AddRemoteRecord r = Full();
  r.flags = MV_ADDROUTE_REMOTE_NETID;
  std::vector<uint8_t> bytes = BuildAdsSysAddRemote(r);
  AddRemoteRecord out;
  ASSERT_EQ(ParseAdsSysAddRemote(bytes.data(), bytes.size(), out), 0u);
  EXPECT_FALSE(out.hasTls);
  EXPECT_EQ(out.remoteNetId, Id("5.1.2.3.1.1"));
  EXPECT_EQ(bytes.size(), 44u + 12 + 5 + 24 + 5 + 24 + 7 + 6);
}

TEST(AddRemoteRecordTest, MqttSectionIsKeptForItsTransport) {
  AddRemoteRecord r = Full();
  r.transport = 14;
  r.flags = MV_ADDROUTE_MQTT;
  r.subRoutes.clear();
  r.mqtt = {9, 8, 7, 6};
  std::vector<uint8_t> bytes = BuildAdsSysAddRemote(r);
  AddRemoteRecord out;
  ASSERT_EQ(ParseAdsSysAddRemote(bytes.data(), bytes.size(), out), 0u);
  EXPECT_EQ(out.mqttOffset, bytes.size() - 4);
  EXPECT_EQ(out.mqtt, r.mqtt);
}

// Each case damages a valid record; none may be read beyond its end.
TEST(AddRemoteRecordTest, LengthsBeyondTheRecordAreRefused) {
  std::vector<uint8_t> good = BuildAdsSysAddRemote(Full());
  const size_t subStart = 44 + 12 + 5;
  const size_t tlsStart = subStart + 2 * 24 + 5 + 7;
  auto put32 = [](std::vector<uint8_t>& v, size_t at, uint32_t x) { memcpy(&v[at], &x, 4); };
  auto put16 = [](std::vector<uint8_t>& v, size_t at, uint16_t x) { memcpy(&v[at], &x, 2); };
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    uint32_t want;
  } cases[] = {
      {"short head", [](auto& v) { v.resize(43); }, ADSERR_DEVICE_INVALIDSIZE},
      {"address length", [&](auto& v) { put32(v, 32, 0xFFFFFFF0u); }, ADSERR_DEVICE_INVALIDSIZE},
      {"name length", [&](auto& v) { put32(v, 36, 100000); }, ADSERR_DEVICE_INVALIDSIZE},
      {"address not terminated", [&](auto& v) { put32(v, 32, 5); }, ADSERR_DEVICE_INVALIDDATA},
      {"empty name", [&](auto& v) { put32(v, 36, 0); }, ADSERR_DEVICE_INVALIDDATA},
      {"sub-route count", [&](auto& v) { put32(v, 40, 0x7FFFFFFF); }, ADSERR_DEVICE_INVALIDSIZE},
      {"sub-route name", [&](auto& v) { put32(v, subStart + 20, 0xFFFFFFFFu); },
       ADSERR_DEVICE_INVALIDSIZE},
      {"tls field", [&](auto& v) { put16(v, tlsStart + 14, 0xFFFF); }, ADSERR_DEVICE_INVALIDSIZE},
      {"tls head cut", [&](auto& v) { v.resize(tlsStart + 10); }, ADSERR_DEVICE_INVALIDSIZE},
      {"remote NetId cut", [](auto& v) { v.resize(v.size() - 1); }, ADSERR_DEVICE_INVALIDSIZE},
      {"mqtt after field 4",
       [&](auto& v) {
         uint32_t f;
         memcpy(&f, &v[8], 4);
         put32(v, 8, f | MV_ADDROUTE_MQTT);
         put16(v, tlsStart + 14, 1);
         v.push_back(0);
       },
       ADSERR_DEVICE_INVALIDDATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = good;
    c.damage(bad);
    // A copy of exactly the record's size, so that the sanitizers see any over-read.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bad.size()]);
    memcpy(exact.get(), bad.data(), bad.size());
    AddRemoteRecord out;
    EXPECT_EQ(ParseAdsSysAddRemote(exact.get(), bad.size(), out), c.want);
  }
}

}  // namespace
