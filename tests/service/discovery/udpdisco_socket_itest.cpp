// The discovery socket on loopback with a python3 peer: identify and search answers, own
// addresses, malformed requests, the credential throttle, route entries, and the client role of
// index group 141 (answers handed back, time-out, busy, notifications to the subscriber).
#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/OsUserClock.h"
#include "service/discovery/UdpDiscoSocket.h"
#include "tests/ProcessEnd.h"
#include "tests/service/UdpDiscoTestUtil.h"

using namespace disco;

namespace {

// Runs a real discovery socket on loopback against a fake owner. For the server role a test sends
// packets to the bound port with Ask or Burst and checks the parsed answers. For the client role
// it hands an address prefix, with or without a packet, straight to the socket, and the outcome
// turns up later in the owner's lists. The owner works both ways: a test sets its fingerprint or
// routes before asking, and reads back what the socket reported. Reports arrive asynchronously, so
// WaitFor has to come before the lists are read.
class DiscoSocket : public ::testing::Test {
 protected:
  void Open(bool nat = true) {
    socket_ = std::make_unique<TestSocket>(&owner_, nat, false);
    ASSERT_EQ(socket_->OpenSocket(), 1);
    port_ = socket_->GetBoundPort();
    ASSERT_NE(port_, 0);
  }
  void SetUp() override { Open(); }
  // Declared before socket_ and so destroyed after it: the socket is given a pointer to the owner
  // and may report there until it is gone.
  FakeOwner owner_;
  std::unique_ptr<TestSocket> socket_;
  uint16_t port_ = 0;
};

TEST_F(DiscoSocket, IdentifyAnswersHostOsAdsVersionAndFingerprint) {
  owner_.fingerprint = "ab12cd";
  Packet p;
  p.invokeId = 77;
  auto a = Ask(port_, p);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->magic, UDPDISCO_MAGIC);
  EXPECT_EQ(a->invokeId, 77u);
  EXPECT_EQ(a->service, UDPDISCO_IDENTIFY | UDPDISCO_ANSWER_FLAG);
  EXPECT_EQ(a->sender, owner_.own);
  EXPECT_EQ(a->order, (std::vector<uint16_t>{5, 4, 3, 18}));
  EXPECT_EQ(a->Text(5), "my-plc-01");
  EXPECT_EQ(a->tags[4].size(), 148u);
  // The last two bytes are one number, low byte first: 0xB8, 0x0F is 0x0FB8, or 4024.
  EXPECT_EQ(a->tags[3], (Bytes{3, 1, 0xB8, 0x0F}));
  EXPECT_EQ(a->Text(18), "ab12cd");

  owner_.fingerprint.clear();
  a = Ask(port_, p);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->order, (std::vector<uint16_t>{5, 4, 3}));
}

TEST_F(DiscoSocket, RequestsFromOwnAddressesAreNotAnswered) {
  socket_->own = {inet_addr("127.0.0.3")};
  // The own-address set is read again before the next request once a client packet went out.
  Bytes write(16, 0);
  // Byte 1 is the address family, 2 for IPv4, followed by port and address in network order. The
  // length in byte 0 stays 0 here, and no packet follows the prefix.
  write[1] = 2;
  uint16_t nport = htons(9);
  std::memcpy(write.data() + 2, &nport, 2);
  uint32_t lo = inet_addr("127.0.0.1");
  std::memcpy(write.data() + 4, &lo, 4);
  EXPECT_EQ(socket_->AdsWriteInd(static_cast<uint32_t>(write.size()), write.data()), 0u);
  // Silence can only be shown by waiting. The answer to the other sender below proves that the
  // socket was alive and that the address made the difference.
  EXPECT_FALSE(Ask(port_, Packet(), "127.0.0.3", 600));
  EXPECT_TRUE(Ask(port_, Packet(), "127.0.0.2"));
}

TEST_F(DiscoSocket, SearchRequestsAreAnsweredOnlyOnAMatch) {
  // Eight characters, so the table can tell a match at the start from one further in: AB12 is at
  // position 0 and matches with case ignored, 12cd is at position 2 and does not.
  owner_.fingerprint = "ab12cd34";
  owner_.searchMatch = "TrustedCa";
  struct Case {
    std::string text;
    bool answered;
  } cases[] = {
      {"PLC", true},        // in the host name, case ignored
      {"ab", false},        // too short for the fingerprint
      {"AB12", true},       // start of the fingerprint
      {"12cd", false},      // inside the fingerprint, not its start
      {"TrustedCa", true},  // the connection owner's match
      {"", true},           // an empty text is in every host name
  };
  for (const Case& c : cases) {
    Packet p;
    p.magic = UDPDISCO_MAGIC_SEARCH;
    p.Text(UDPDISCO_TAG_SEARCH, c.text);
    EXPECT_EQ(Ask(port_, p, "127.0.0.2", c.answered ? 4000 : 500).has_value(), c.answered)
        << c.text;
  }
  // A search text without its NUL never matches.
  Packet p;
  p.magic = UDPDISCO_MAGIC_SEARCH;
  // PLC was matched above when sent with Text, so the absent NUL is what makes this one go
  // unanswered.
  p.Tag(UDPDISCO_TAG_SEARCH, Bytes{'P', 'L', 'C'});
  EXPECT_FALSE(Ask(port_, p, "127.0.0.2", 500));
}

TEST_F(DiscoSocket, RedundancyModeShapesHostNameAndNetId) {
  // Byte 3 of this net ID is 0, so the 1 or 2 found there in the answers must have been put in by
  // the socket.
  owner_.own = AmsAddr_("127.254.1.0.1.1", 10000);
  struct Case {
    int mode;
    std::string host, reported;
    uint8_t byte3;
  } cases[] = {
      {2, "cell-S", "cell", 2},
      {2, "cell2", "cell", 2},
      {1, "cell-S", "cell-S", 1},
      {1, "cell-P", "cell", 1},
  };
  for (const Case& c : cases) {
    // Mode 2 cuts both -S and a trailing 2 from the name; mode 1 cuts -P but leaves -S. The socket
    // stays open, so the next request must see the change.
    socket_->SetRedundancyMode(c.mode);
    socket_->host = c.host;
    auto a = Ask(port_, Packet());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Text(5), c.reported) << c.host << " mode " << c.mode;
    EXPECT_EQ(a->sender.netId.b[3], c.byte3);
  }
}

TEST_F(DiscoSocket, MalformedAndUnknownRequestsAreDropped) {
  Packet good;
  Bytes b = good.Build();
  std::vector<Bytes> bad;
  bad.push_back(Bytes(b.begin(), b.begin() + 23));  // short
  Bytes magic = b;
  magic[0] ^= 1;
  bad.push_back(magic);
  Packet tagPastEnd;
  tagPastEnd.Text(UDPDISCO_TAG_SEARCH, "x");
  Bytes whole = tagPastEnd.Build();
  Bytes cut(whole.begin(), whole.end() - 1);
  bad.push_back(cut);
  Bytes tooManyTags = b;
  // Byte 20 is the low byte of the tag count: the header now announces one tag, but no bytes
  // follow it.
  tooManyTags[20] = 1;
  bad.push_back(tooManyTags);
  for (const Bytes& d : bad) {
    std::string out = RunCommand(std::string(MV_PYTHON3) + " " + PeerScript() + " send 127.0.0.2 " +
                                 std::to_string(port_) + " " + Hex(d) + " 400");
    EXPECT_EQ(out, "NONE\n") << Hex(d);
  }
  for (uint32_t service : {0u, 2u, 5u, 9u}) {
    Packet p;
    p.service = service;
    EXPECT_FALSE(Ask(port_, p, "127.0.0.2", 400)) << service;
  }
  // Still serving.
  EXPECT_TRUE(Ask(port_, good));
}

TEST_F(DiscoSocket, RouteChangesWithoutValidCredentialsAnswer1796AndAreThrottled) {
  if (!MachineHasAdminGroup()) GTEST_SKIP() << "no administrator group on this machine";
  // The clock stands still: the burst's guesses come in quick succession however long a loaded
  // machine holds up the thread that checks them.
  OsUserTestClockScope clock;
  Packet none;
  none.service = UDPDISCO_ADD_ROUTE;
  none.Text(12, "r").Tag(7, Bytes{1, 2, 3, 4, 1, 1}).Text(5, "10.0.0.5");
  auto a = Ask(port_, none);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Result(), 1796u);
  // The answer is the 24-byte header and one result tag of 8 bytes, 4 for the tag's own header and
  // 4 for the value.
  EXPECT_EQ(a->raw.size(), 32u);

  std::vector<Packet> wrong;
  // Four guesses against a limit of three: the fourth gets no answer at all, not an error. The
  // request without credentials above did not use up a try, or fewer than three would be answered
  // here.
  for (uint32_t i = 0; i < 4; ++i) {
    Packet p = none;
    p.invokeId = 100 + i;
    p.Text(13, "no-such-user-mvdisco").Text(2, "guess");
    wrong.push_back(p);
  }
  std::vector<Answer> answers = Burst(port_, wrong, 2500);
  ASSERT_EQ(answers.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(answers[i].invokeId, 100 + i);
    EXPECT_EQ(answers[i].Result(), 1796u);
  }
  EXPECT_TRUE(owner_.added.empty());
  // A delete without credentials is refused the same way.
  Packet del;
  del.service = UDPDISCO_DEL_ROUTE;
  del.Tag(7, Bytes{1, 2, 3, 4, 1, 1}).Text(12, "r");
  a = Ask(port_, del);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Result(), 1796u);
  EXPECT_TRUE(owner_.deleted.empty());
}

TEST_F(DiscoSocket, RouteEntriesComeFromTheCacheThatIndexZeroRefreshes) {
  for (int i = 0; i < 2; ++i) {
    AmsNetId_ id;
    id = i == 0 ? "1.1.1.1.1.1" : "2.2.2.2.1.1";
    owner_.routes.emplace_back(static_cast<uint16_t>(i), id, i == 0 ? "first" : "second");
  }
  auto entry = [&](std::optional<uint32_t> index) {
    Packet p;
    p.service = UDPDISCO_ROUTE_ENTRY;
    if (index) p.U32(UDPDISCO_TAG_ROUTE_INDEX, *index);
    return Ask(port_, p);
  };
  auto a = entry(0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Result(), 0u);
  // 24 bytes of header, 8 for the result tag and 4 + 58 for the entry tag make 94.
  EXPECT_EQ(a->raw.size(), 94u);
  ASSERT_EQ(a->tags[11].size(), 58u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a->tags[11].data()) + 16), "first");
  // Taken after index 0 has refreshed the cache, so the comparison below does not depend on how
  // many load calls one refresh makes.
  int loads = owner_.loadCalls;
  a = entry(1);
  ASSERT_TRUE(a);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a->tags[11].data()) + 16), "second");
  EXPECT_EQ(owner_.loadCalls, loads);  // served from the cache
  a = entry(2);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Result(), 1814u);
  EXPECT_EQ(a->raw.size(), 32u);
  a = entry(std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Result(), 1792u);
  // Emptying the owner's table does not touch the cache by itself; the request for index 0 reads
  // the table again and finds nothing.
  owner_.routes.clear();
  a = entry(0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Result(), 1802u);  // no routes: no cache
}

TEST_F(DiscoSocket, IdentifyIsAnsweredWhileRouteEntriesWaitForTheRouter) {
  AmsNetId_ id;
  id = "1.1.1.1.1.1";
  owner_.routes.emplace_back(uint16_t{0}, id, "first");
  {
    std::lock_guard<std::mutex> lk(owner_.m);
    owner_.holdLoads = true;
  }
  // A burst of route-entry requests, each a fresh read of the route table, then an identify.
  std::vector<Packet> burst;
  for (uint32_t i = 0; i < 100; ++i) {
    Packet p;
    p.service = UDPDISCO_ROUTE_ENTRY;
    p.invokeId = i;
    p.U32(UDPDISCO_TAG_ROUTE_INDEX, 0);
    burst.push_back(p);
  }
  Packet identify;
  identify.invokeId = 999;
  burst.push_back(identify);
  std::vector<Answer> answers = Burst(port_, burst, 1000);
  // Proves that a load was really under way; otherwise the identify would have had nothing to
  // overtake.
  ASSERT_TRUE(owner_.WaitFor([&] { return owner_.loadCalls > 0; }));
  {
    // Released before the answers are checked: a failed ASSERT returns at once and would leave the
    // load held while the fixture is torn down.
    std::lock_guard<std::mutex> lk(owner_.m);
    owner_.holdLoads = false;
    owner_.cv.notify_all();
  }
  // The route table is held up, so the one answer within the second is the identify's.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].invokeId, 999u);
  EXPECT_EQ(answers[0].service, UDPDISCO_IDENTIFY | UDPDISCO_ANSWER_FLAG);
  // Route entries are served again once the router answers; the burst beyond the queue's bound
  // was dropped rather than piled up.
  Packet entry;
  entry.service = UDPDISCO_ROUTE_ENTRY;
  entry.U32(UDPDISCO_TAG_ROUTE_INDEX, 0);
  auto a = Ask(port_, entry, "127.0.0.2", 8000);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Result(), 0u);
  std::lock_guard<std::mutex> lk(owner_.m);
  // Leaves room for two load calls per request, for a full queue and for two requests outside it.
  EXPECT_LE(owner_.loadCalls, static_cast<int>(2 * (CUdpDiscoQueue::kCapacity + 2)));
}

// ---- client role (index group 141) ----

Bytes Prefix16(uint16_t port) {
  Bytes b(16, 0);
  b[0] = 16;
  b[1] = 2;
  uint16_t n = htons(port);
  std::memcpy(b.data() + 2, &n, 2);
  uint32_t a = inet_addr("127.0.0.1");
  std::memcpy(b.data() + 4, &a, 4);
  return b;
}

// A python3 responder that answers count requests; its port is its first output line.
// The ids of this process's threads.
std::vector<pid_t> OwnThreads() {
  std::vector<pid_t> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    closedir(d);
  }
  return ids;
}

// Runs the peer script as a child process. Reading its first line blocks until the script has
// printed its port, so the port is known once the constructor returns. If the start or the read
// fails, port stays 0.
class Responder {
 public:
  explicit Responder(int count) {
    f_ = popen((std::string(MV_PYTHON3) + " " + PeerScript() + " respond 127.0.0.1 " + std::to_string(count)).c_str(),
               "r");
    char line[64] = {};
    if (f_ && fgets(line, sizeof(line), f_)) port = static_cast<uint16_t>(std::atoi(line));
  }
  ~Responder() {
    if (f_) pclose(f_);
  }
  uint16_t port = 0;

 private:
  FILE* f_ = nullptr;
};

TEST_F(DiscoSocket, ReadWriteIsAnsweredWithPrefixAndDatagram) {
  Responder peer(1);
  ASSERT_NE(peer.port, 0);
  Packet p;
  p.invokeId = 0xABCD;
  Bytes write = Prefix16(peer.port);
  Bytes packet = p.Build();
  write.insert(write.end(), packet.begin(), packet.end());
  AmsAddr_ requester("9.9.9.9.1.1", 33000);
  // 1822 means that the answer will come later, through the owner. Two ids are in play: 5 belongs
  // to the ADS request and comes back with the owner's answer, while 0xABCD travels inside the
  // datagram.
  EXPECT_EQ(socket_->AdsReadWriteInd(requester, 5, 1000, static_cast<uint32_t>(write.size()),
                                     write.data()),
            1822u);
  ASSERT_TRUE(owner_.WaitFor([&] { return !owner_.answers.empty(); }));
  const FakeOwner::ReadWrite& r = owner_.answers[0];
  EXPECT_EQ(r.target, requester);
  EXPECT_EQ(r.invokeId, 5u);
  EXPECT_EQ(r.result, 0u);
  ASSERT_GE(r.data.size(), 16u + 24u);
  // The returned prefix describes the sender of the answer: its port is the responder's, and byte
  // 0 is 0 although the request had 16 there.
  EXPECT_EQ(r.data[0], 0);
  EXPECT_EQ(r.data[1], 2);
  uint16_t from;
  std::memcpy(&from, r.data.data() + 2, 2);
  EXPECT_EQ(ntohs(from), peer.port);
  auto a = Answer::Parse(Bytes(r.data.begin() + 16, r.data.end()));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->invokeId, 0xABCDu);
  EXPECT_EQ(a->Text(5), "peer");
}

TEST_F(DiscoSocket, ReadWriteAnswerIsCutToTheReadLength) {
  Responder peer(1);
  Bytes write = Prefix16(peer.port);
  Bytes packet = Packet().Build();
  write.insert(write.end(), packet.begin(), packet.end());
  EXPECT_EQ(socket_->AdsReadWriteInd(AmsAddr_("9.9.9.9.1.1", 1), 1, 20,
                                     static_cast<uint32_t>(write.size()), write.data()),
            1822u);
  ASSERT_TRUE(owner_.WaitFor([&] { return !owner_.answers.empty(); }));
  // Of the 20 bytes, 16 are the prefix, so just the first 4 bytes of the datagram are left.
  EXPECT_EQ(owner_.answers[0].data.size(), 20u);
}

TEST_F(DiscoSocket, ReadWriteWithoutAnswerIsBusyThenTimesOutWith1817) {
  Bytes write = Prefix16(9);  // nobody listens there
  Bytes packet = Packet().Build();
  write.insert(write.end(), packet.begin(), packet.end());
  AmsAddr_ requester("9.9.9.9.1.1", 33000);
  ASSERT_EQ(socket_->AdsReadWriteInd(requester, 8, 100, static_cast<uint32_t>(write.size()),
                                     write.data()),
            1822u);
  // A second request while one is pending is busy.
  EXPECT_EQ(socket_->AdsReadWriteInd(requester, 9, 100, static_cast<uint32_t>(write.size()),
                                     write.data()),
            1800u);
  // The wait of 12000 ms has to exceed the socket's own time-out. Request 9 was refused on the
  // spot with 1800; what ends here is request 8.
  ASSERT_TRUE(owner_.WaitFor([&] { return !owner_.answers.empty(); }, 12000));
  EXPECT_EQ(owner_.answers[0].result, 1817u);
  EXPECT_EQ(owner_.answers[0].invokeId, 8u);
  EXPECT_TRUE(owner_.answers[0].data.empty());
}

TEST_F(DiscoSocket, ClientRequestsOfTheWrongSizeAnswer1797) {
  Bytes prefix = Prefix16(9);
  Bytes shortPacket = prefix;
  shortPacket.resize(16 + 23);
  AmsAddr_ requester("9.9.9.9.1.1", 1);
  EXPECT_EQ(socket_->AdsReadWriteInd(requester, 1, 100, static_cast<uint32_t>(shortPacket.size()),
                                     shortPacket.data()),
            1797u);
  // 52 is a 28-byte IPv6 prefix plus a 24-byte header, so the total would fit and the length byte
  // alone is wrong.
  Bytes v6(52, 0);
  v6[0] = 16;  // IPv6 family with a wrong length byte
  v6[1] = 28;
  EXPECT_EQ(socket_->AdsReadWriteInd(requester, 1, 100, 52, v6.data()), 1797u);
  EXPECT_EQ(socket_->AdsWriteInd(15, prefix.data()), 1797u);
  EXPECT_EQ(socket_->AdsWriteInd(16, prefix.data()), 0u);
}

TEST_F(DiscoSocket, UnsolicitedAnswersBecomeNotificationsOfTheSubscriber) {
  AmsAddr_ subscriber("9.9.9.9.1.1", 33001);
  ASSERT_TRUE(socket_->SetNotification(subscriber, 42));
  Packet answer;
  answer.service = UDPDISCO_IDENTIFY | UDPDISCO_ANSWER_FLAG;
  answer.Text(5, "other");
  ASSERT_FALSE(Ask(port_, answer, "127.0.0.2", 300));
  ASSERT_TRUE(owner_.WaitFor([&] { return !owner_.notifications.empty(); }));
  const auto& [target, stream] = owner_.notifications[0];
  EXPECT_EQ(target, subscriber);
  Bytes datagram = answer.Build();
  // 24 bytes of stream header come first, then 16 for the sender's address, then the datagram
  // unchanged. The handle at offset 16 is the one given to SetNotification, and the size at 20
  // counts prefix and datagram together.
  ASSERT_EQ(stream.size(), 24u + 16u + datagram.size());
  uint32_t stamps, samples, handle, size;
  std::memcpy(&stamps, stream.data(), 4);
  std::memcpy(&samples, stream.data() + 12, 4);
  std::memcpy(&handle, stream.data() + 16, 4);
  std::memcpy(&size, stream.data() + 20, 4);
  EXPECT_EQ(stamps, 1u);
  EXPECT_EQ(samples, 1u);
  EXPECT_EQ(handle, 42u);
  EXPECT_EQ(size, 16u + datagram.size());
  EXPECT_EQ(Bytes(stream.begin() + 40, stream.end()), datagram);
  uint32_t from;
  std::memcpy(&from, stream.data() + 24 + 4, 4);
  EXPECT_EQ(from, inet_addr("127.0.0.2"));

  // A handle that is not the current one is refused and leaves the subscription in place; clearing
  // 42 works once.
  EXPECT_FALSE(socket_->ClearNotification(41));
  EXPECT_TRUE(socket_->ClearNotification(42));
  EXPECT_FALSE(socket_->ClearNotification(42));
}

TEST(DiscoClientOnly, OpensOnDemandIgnoresRequestsAndClosesWhenUnused) {
  FakeOwner owner;
  TestSocket socket(&owner, true, true);
  EXPECT_EQ(socket.OpenSocket(), 0);
  EXPECT_FALSE(socket.IsOpen());
  Responder peer(1);
  Bytes write = Prefix16(peer.port);
  Bytes packet = Packet().Build();
  write.insert(write.end(), packet.begin(), packet.end());
  // Taken after the responder is started and just before the request that opens the socket, so a
  // thread id that is new afterwards is the receive thread.
  const std::vector<pid_t> before = OwnThreads();
  ASSERT_EQ(socket.AdsReadWriteInd(AmsAddr_("9.9.9.9.1.1", 1), 1, 1000,
                                   static_cast<uint32_t>(write.size()), write.data()),
            1822u);
  EXPECT_TRUE(socket.IsOpen());
  // The socket's receive thread, the one thread the open started, closes it and ends.
  std::vector<pid_t> receiver;
  for (pid_t t : OwnThreads())
    if (std::find(before.begin(), before.end(), t) == before.end()) receiver.push_back(t);
  ASSERT_EQ(receiver.size(), 1u);
  ASSERT_TRUE(owner.WaitFor([&] { return !owner.answers.empty(); }));
  // Requests to a client-only socket are not served.
  EXPECT_FALSE(Ask(socket.GetBoundPort(), Packet(), "127.0.0.2", 400));
  // Unused, it closes 8 s after the next idle second, and opens again on demand.
  EXPECT_TRUE(ThreadsEndWithin(receiver, 15000)) << "the unused socket was not closed";
  EXPECT_FALSE(socket.IsOpen());
  EXPECT_EQ(socket.AdsWriteInd(static_cast<uint32_t>(write.size()), write.data()), 0u);
  EXPECT_TRUE(socket.IsOpen());
}

TEST_F(DiscoSocket, CloseAndReopenKeepServing) {
  socket_->CloseSocket();
  EXPECT_FALSE(socket_->IsOpen());
  socket_->CloseSocket();  // a second close does nothing
  ASSERT_EQ(socket_->OpenSocket(), 1);
  // The port is asked for again because port_ still holds the number from before the close.
  EXPECT_TRUE(Ask(socket_->GetBoundPort(), Packet()));
}

}  // namespace
