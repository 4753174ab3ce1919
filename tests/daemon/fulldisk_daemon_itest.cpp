// The real daemon with its whole root on a small file system that the test fills: a registry set,
// a route add, a route delete and a batch of events, each answered while nothing can be written.
// For each, the answer, the live state and the state after a restart agree, or the log says what
// was kept; once space is back the daemon ends cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "../OwnNetNamespace.h"
#include "AmsPeer.h"
#include "DaemonProcess.h"
#include "LoggerMessages.h"

namespace {

using namespace amspeer;

constexpr const char* kMarker = "MV_FULLDISK_IN_MOUNTNS";
constexpr const char* kKey = "Software\\Dranholm\\Morvane3\\FullDisk";

std::string SocketPath(const DaemonProcess& d) { return d.Root() + "/sock/mvsyssrv.ams.sock"; }

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end() + 1}; }

// An add-route record of transport 1 without sub-routes or TLS section.
std::vector<uint8_t> RouteRecord(const std::string& name, const std::string& address,
                                 const char* netId) {
  std::vector<uint8_t> r(44);
  ParseNetId(netId, r.data());
  uint16_t transport = 1;
  memcpy(r.data() + 6, &transport, 2);
  uint32_t lengths[2] = {static_cast<uint32_t>(address.size() + 1),
                         static_cast<uint32_t>(name.size() + 1)};
  memcpy(r.data() + 32, lengths, 8);
  for (const std::string& s : {address, name}) {
    std::vector<uint8_t> b = Bytes(s);
    r.insert(r.end(), b.begin(), b.end());
  }
  return r;
}

// The names of the daemon's live routes (index group 803).
std::set<std::string> LiveRoutes(Peer& c) {
  std::set<std::string> names;
  std::vector<uint8_t> out;
  for (uint32_t i = 0; i < 64 && c.Read(803, i, 4096, out) == 0 && out.size() >= 44; ++i) {
    uint32_t addressLength = 0;
    memcpy(&addressLength, out.data() + 32, 4);
    names.insert(reinterpret_cast<const char*>(out.data() + 44 + addressLength));
  }
  return names;
}

uint32_t SetValue(Peer& c, uint32_t value) {
  std::vector<uint8_t> w = Bytes(kKey), name = Bytes("Answer");
  w.insert(w.end(), name.begin(), name.end());
  uint32_t typeAndValue[2] = {4, value};
  const uint8_t* p = reinterpret_cast<const uint8_t*>(typeAndValue);
  w.insert(w.end(), p, p + 8);
  return c.Write(200, 0, w.data(), static_cast<uint32_t>(w.size()));
}

// The value, or ~0u when it cannot be read.
uint32_t GetValue(Peer& c) {
  std::vector<uint8_t> w = Bytes(kKey), name = Bytes("Answer"), out;
  w.insert(w.end(), name.begin(), name.end());
  if (c.ReadWrite(200, 10, 4, w.data(), static_cast<uint32_t>(w.size()), out) != 0 ||
      out.size() != 4)
    return ~0u;
  return U32(out);
}

// Writes messages [first, first + count) to port 130 as the real-time logger, 20 at a time; the
// ids answered 0.
std::set<uint32_t> SendMessages(Peer& rt, uint32_t first, uint32_t count, uint32_t& invoke) {
  std::set<uint32_t> acked;
  for (uint32_t id = first; id < first + count;) {
    uint32_t from = id, firstInvoke = invoke + 1;
    for (int k = 0; k < 20 && id < first + count; ++k, ++id)
      if (!rt.SendFrame(rt.ownNetId, 130, kAdsWrite, kFlagAds, ++invoke, MessageWrite(id)))
        return acked;
    for (uint32_t i = from; i < id; ++i) {
      Head h;
      std::vector<uint8_t> a;
      if (!rt.WaitAnswer(firstInvoke + (i - from), h, a, 10000)) return acked;
      if (h.errCode == 0 && U32(a) == 0) acked.insert(i);
    }
  }
  return acked;
}

std::set<uint32_t> StoredMessages(const std::string& root) {
  std::set<uint32_t> ids;
  std::string path;
  for (auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.path().filename() == "LoggedEvents.db") path = e.path().string();
  sqlite3* db = nullptr;
  if (path.empty() || sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != 0) {
    sqlite3_close(db);
    return ids;
  }
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT EventId FROM Entities JOIN Events ON Events.EntityId = "
                         "Entities.Id WHERE CategoryId = 1;",
                         -1, &s, nullptr) == SQLITE_OK)
    while (sqlite3_step(s) == SQLITE_ROW)
      ids.insert(static_cast<uint32_t>(sqlite3_column_int64(s, 0)));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return ids;
}

// Fills the file system of `dir` to its last block.
void Fill(const std::string& file) {
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::vector<char> block(4096, 'x');
  while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
  }
  fclose(f);
}

TEST(DaemonFullDisk, RunsInOwnNamespaces) {
  netns::RunInnerSuites(kMarker, "DISABLED_DaemonFullDiskInner.*", "the full-disk table", "-rmn");
}

TEST(DISABLED_DaemonFullDiskInner, AnswerLiveStateAndRestartAgree) {
  ASSERT_TRUE(netns::Inside(kMarker)) << "run by DaemonFullDisk.RunsInOwnNamespaces";
  ASSERT_EQ(netns::Spawn({"ip", "link", "set", "lo", "up"}), 0) << "loopback of the namespace";
  char mnt[] = "/tmp/mvfull-XXXXXX";
  ASSERT_NE(mkdtemp(mnt), nullptr);
  ASSERT_EQ(mount("fulldisk", mnt, "tmpfs", 0, "size=8m"), 0) << strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() {
      umount2(at.c_str(), MNT_DETACH);
      rmdir(at.c_str());
    }
  } unmount{mnt};

  DaemonProcess d("", true, mnt);
  d.WriteRoute("KEEP", "127.0.0.41", "10.41.0.1.1.1");
  ASSERT_TRUE(d.Start());
  uint32_t invoke = 0;
  {
    Peer c, rt;
    ASSERT_TRUE(c.ConnectLocal(SocketPath(d))) << d.Log();
    ASSERT_TRUE(rt.Attach(DialUnix(SocketPath(d))) && rt.ConnectPort(131));
    ASSERT_EQ(SetValue(c, 7), 0u) << d.Log();
    ASSERT_EQ(SendMessages(rt, 1, 100, invoke).size(), 100u);
    ASSERT_EQ(LiveRoutes(c), (std::set<std::string>{"KEEP"}));
    // The history is idle before the disk fills: no journal of a commit frees space after it.
    ASSERT_TRUE(WaitAtPath(
        d.Root() + "/Boot", kFolderChanges, [&] { return StoredMessages(d.Root()).size() >= 100; },
        10000));

    const std::string filler = std::string(mnt) + "/filler";
    Fill(filler);
    struct Row {
      const char* what;
      std::function<uint32_t()> request;
      uint32_t answer;
      std::function<bool()> live;  // the live state the answer says
    } rows[] = {
        {"registry set", [&] { return SetValue(c, 42); }, 1, [&] { return GetValue(c) == 42; }},
        {"route add",
         [&] {
           std::vector<uint8_t> r = RouteRecord("ADDED", "127.0.0.42", "10.42.0.1.1.1");
           return c.Write(801, 0, r.data(), static_cast<uint32_t>(r.size()));
         },
         1792, [&] { return LiveRoutes(c) == std::set<std::string>{"KEEP"}; }},
        {"route delete", [&] { return c.Write(802, 0, "KEEP", 5); }, 1792,
         [&] { return LiveRoutes(c) == std::set<std::string>{"KEEP"}; }},
    };
    for (const Row& r : rows) {
      SCOPED_TRACE(r.what);
      EXPECT_EQ(r.request(), r.answer);
      EXPECT_TRUE(r.live());
    }
    // The registry keeps the value in memory and says so; the route side says what failed.
    EXPECT_TRUE(d.WaitForLog("change is kept in memory and written by the next flush")) << d.Log();
    EXPECT_TRUE(d.WaitForLog("Route 'ADDED' not added: failed to save to file.")) << d.Log();
    EXPECT_TRUE(d.WaitForLog("Route 'KEEP' not deleted: failed to save the route file."))
        << d.Log();

    // An event batch: every record is answered; what the history could not store is logged.
    std::set<uint32_t> acked = SendMessages(rt, 1000, 2000, invoke);
    EXPECT_EQ(acked.size(), 2000u);
    ASSERT_TRUE(d.WaitForLog("the history database could not store")) << d.Log();
    ASSERT_EQ(unlink(filler.c_str()), 0);
    ASSERT_EQ(SendMessages(rt, 5000, 20, invoke).size(), 20u);
    ASSERT_TRUE(d.WaitForLog("the history database stores entries again")) << d.Log();
    std::string log = d.Log();
    size_t at = log.find("stores entries again; ");
    ASSERT_NE(at, std::string::npos);
    unsigned long lost = std::stoul(log.substr(at + 22));

    ASSERT_EQ(kill(d.Pid(), SIGTERM), 0);
    EXPECT_EQ(d.Wait(), 0);
    std::set<uint32_t> stored = StoredMessages(d.Root());
    size_t missing = 0;
    for (uint32_t id : acked) missing += stored.count(id) == 0;
    EXPECT_GT(missing, 0u) << "the disk did not fill";
    // The log counts every entry lost, the daemon's own reports among them.
    EXPECT_GE(lost, missing) << "the log counts the answered records that the history lacks";
    for (uint32_t id = 5000; id < 5020; ++id) EXPECT_EQ(stored.count(id), 1u) << id;
  }

  // After a restart: the value that the log said was kept, the routes as the answers said.
  ASSERT_TRUE(d.Start()) << d.Log();
  Peer c;
  ASSERT_TRUE(c.ConnectLocal(SocketPath(d))) << d.Log();
  EXPECT_EQ(GetValue(c), 42u) << d.Log();
  EXPECT_EQ(LiveRoutes(c), (std::set<std::string>{"KEEP"}));
  ASSERT_EQ(kill(d.Pid(), SIGTERM), 0);
  EXPECT_EQ(d.Wait(), 0);
}

}  // namespace
