// File services of the real daemon over AMS/TCP 48898: a local client on 127.0.0.1 gets a port
// with the 0x1000 command, then writes a 10 MiB file to port 10000 as a stream in chunks, reads
// it back, and has the daemon check it with CRC-32. Handles that outlive their client: a stream
// left open does not write over a later writer's file at shutdown, and a client that leaves many
// open files does not keep later clients out. A create that fails answers the error number in
// the controller's numbering. Two clients that write the same file through its temporary name
// at once, as streams or as boot data through platform handles: each close commits only its own
// writer's bytes. On a full disk (a small tmpfs in a mount namespace of the test's own), a
// stream or a file handle whose write failed does not replace its target, and a hashed-file write
// or a copy that ran out of room leaves its target as it was (or absent).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <zlib.h>

#include <random>
#include <set>

#include "OwnNetNamespace.h"
#include "AmsPeer.h"
#include "DaemonProcess.h"

namespace {

constexpr uint32_t kSize = 10u << 20;
constexpr uint32_t kChunk = 1u << 20;

using amspeer::U32;

// Index offset of a stream open (group 120) in the boot directory (kind 4): write, binary.
constexpr uint32_t kBootWrite = (4u << 16) | 0x12;

// The daemon of these tests: local clients over loopback TCP, started and booted.
struct LocalDaemon {
  DaemonProcess d{"<Value Name=\"DisableAmsUnixSocket\" Type=\"DW\">1</Value>"};
  bool Start() { return d.Start() && d.WaitForLog("using the in-process driver"); }
};

TEST(DaemonFiles, TenMegabytesOverTcp) {
  // Without the Unix socket, local clients come over loopback TCP.
  DaemonProcess d("<Value Name=\"DisableAmsUnixSocket\" Type=\"DW\">1</Value>");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLog("using the in-process driver")) << d.Log();
  amspeer::Peer c;
  ASSERT_TRUE(c.ConnectLocal()) << d.Log();
  std::vector<uint8_t> data(kSize);
  std::mt19937 gen(11);
  for (uint8_t& b : data) b = static_cast<uint8_t>(gen());

  std::vector<uint8_t> out;
  auto name = amspeer::ZText("tcp.bin");
  // Kind 4: the boot directory of the daemon's root.
  ASSERT_EQ(c.ReadWrite(120, (4u << 16) | 0x12, 4, name.data(), 8, out), 0u) << d.Log();
  uint32_t h = U32(out);
  for (uint32_t off = 0; off < kSize; off += kChunk) {
    ASSERT_EQ(c.ReadWrite(123, h, 4, data.data() + off, kChunk, out), 0u);
    ASSERT_EQ(U32(out), kChunk);
  }
  ASSERT_EQ(c.ReadWrite(121, h, 0, nullptr, 0, out), 0u);
  EXPECT_EQ(std::filesystem::file_size(d.Root() + "/Boot/tcp.bin"), kSize);

  ASSERT_EQ(c.ReadWrite(120, (4u << 16) | 0x11, 4, name.data(), 8, out), 0u);
  h = U32(out);
  std::vector<uint8_t> back;
  for (;;) {
    ASSERT_EQ(c.ReadWrite(122, h, kChunk, nullptr, 0, out), 0u);
    if (out.empty()) break;
    back.insert(back.end(), out.begin(), out.end());
  }
  ASSERT_EQ(c.ReadWrite(121, h, 0, nullptr, 0, out), 0u);
  EXPECT_TRUE(back == data);
  ASSERT_EQ(c.ReadWrite(115, 4, 4, name.data(), 7, out), 0u);
  EXPECT_EQ(U32(out), static_cast<uint32_t>(crc32(0, data.data(), kSize)));

  ASSERT_EQ(kill(d.Pid(), SIGTERM), 0);
  EXPECT_EQ(d.Wait(), 0);
}

// Opens `file` of the boot directory for writing and writes `text` to it: the stream's handle,
// or 0 when either request failed.
uint32_t OpenAndWrite(amspeer::Peer& c, const std::string& file, const std::string& text) {
  auto name = amspeer::ZText(file);
  std::vector<uint8_t> out;
  if (c.ReadWrite(120, kBootWrite, 4, name.data(), static_cast<uint32_t>(name.size()), out) != 0)
    return 0;
  uint32_t h = U32(out);
  if (c.ReadWrite(123, h, 4, text.data(), static_cast<uint32_t>(text.size()), out) != 0) return 0;
  return h;
}

TEST(DaemonFiles, ShutdownKeepsTheLastAnsweredContent) {
  LocalDaemon ld;
  ASSERT_TRUE(ld.Start()) << ld.d.Log();
  const std::string path = ld.d.Root() + "/Boot/shared.txt";
  {
    // The first client writes and leaves without closing its stream: the handle stays.
    amspeer::Peer first;
    ASSERT_TRUE(first.ConnectLocal()) << ld.d.Log();
    ASSERT_NE(OpenAndWrite(first, "shared.txt", "stale bytes of a client that went away"), 0u);
  }
  amspeer::Peer second;
  ASSERT_TRUE(second.ConnectLocal()) << ld.d.Log();
  uint32_t h = OpenAndWrite(second, "shared.txt", "fresh");
  ASSERT_NE(h, 0u);
  std::vector<uint8_t> out;
  ASSERT_EQ(second.ReadWrite(121, h, 0, nullptr, 0, out), 0u);
  ASSERT_EQ(DaemonProcess::ReadFile(path), "fresh");

  ASSERT_EQ(kill(ld.d.Pid(), SIGTERM), 0);
  EXPECT_EQ(ld.d.Wait(), 0);
  EXPECT_EQ(DaemonProcess::ReadFile(path), "fresh");
}

TEST(DaemonFiles, LaterClientsAreServedAfterOneLeftAThousandFilesOpen) {
  // The daemon starts with the usual soft limit of 1024 descriptors; it may go up to the hard one.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 4096)
    GTEST_SKIP() << "this machine's hard descriptor limit is " << saved.rlim_max;
  LocalDaemon ld;
  rlimit low = saved;
  low.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  bool started = ld.d.Start();
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(started && ld.d.WaitForLog("using the in-process driver")) << ld.d.Log();

  std::vector<uint8_t> out;
  {
    amspeer::Peer hoarder;
    ASSERT_TRUE(hoarder.ConnectLocal()) << ld.d.Log();
    for (int i = 0; i < 1000; ++i) {
      auto name = amspeer::ZText("left" + std::to_string(i));
      ASSERT_EQ(hoarder.ReadWrite(120, kBootWrite, 4, name.data(),
                                  static_cast<uint32_t>(name.size()), out),
                0u)
          << "file " << i;
    }
  }
  for (int c = 0; c < 5; ++c) {
    amspeer::Peer later;
    ASSERT_TRUE(later.ConnectLocal(std::string(), 5000)) << "client " << c;
    uint32_t h = OpenAndWrite(later, "later" + std::to_string(c), "served");
    ASSERT_NE(h, 0u) << "client " << c;
    EXPECT_EQ(later.ReadWrite(121, h, 0, nullptr, 0, out), 0u) << "client " << c;
  }
  ASSERT_EQ(kill(ld.d.Pid(), SIGTERM), 0);
  EXPECT_EQ(ld.d.Wait(), 0);
}

TEST(DaemonFiles, WritersOfOneTemporaryNameCommitOnlyTheirOwnBytes) {
  LocalDaemon ld;
  ASSERT_TRUE(ld.Start()) << ld.d.Log();
  // Kind 2 opened for writing: the stream is written under the name plus ".tmp" and its close
  // moves it over the target.
  constexpr uint32_t kProjectWrite = (2u << 16) | 0x12;
  const std::string target = ld.d.Root() + "/Boot/same.bootprj";
  const std::string bytes[2] = {std::string(100, 'A'), std::string(50, 'B')};
  // The first writer either closes (commit) or discards before the second closes.
  for (bool firstDiscards : {false, true}) {
    SCOPED_TRACE(firstDiscards ? "first discards" : "first commits");
    std::filesystem::remove(target);
    amspeer::Peer c[2];
    uint32_t h[2];
    std::vector<uint8_t> out;
    auto name = amspeer::ZText("same");
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(c[i].ConnectLocal()) << ld.d.Log();
      ASSERT_EQ(c[i].ReadWrite(120, kProjectWrite, 4, name.data(),
                               static_cast<uint32_t>(name.size()), out),
                0u);
      h[i] = U32(out);
    }
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(c[i].ReadWrite(123, h[i], 4, bytes[i].data(),
                               static_cast<uint32_t>(bytes[i].size()), out),
                0u);
    uint8_t discard = 1;
    uint32_t first = c[0].ReadWrite(121, h[0], 0, &discard, firstDiscards ? 1 : 0, out);
    // A commit that is answered 0 has put exactly its own bytes in place.
    if (firstDiscards) {
      EXPECT_EQ(first, 0u);
    } else if (first == 0) {
      EXPECT_EQ(DaemonProcess::ReadFile(target), bytes[0]);
    }
    // The later opener's commit succeeds with its own bytes.
    EXPECT_EQ(c[1].ReadWrite(121, h[1], 0, nullptr, 0, out), 0u);
    EXPECT_EQ(DaemonProcess::ReadFile(target), bytes[1]);
  }
}

TEST(DaemonFiles, CreatorsOfOneBootDataCommitOnlyTheirOwnBytes) {
  LocalDaemon ld;
  ASSERT_TRUE(ld.Start()) << ld.d.Log();
  // Group 100 kind 3 creates the boot data through a platform handle under the name plus ".tmp";
  // the handle's close moves that file over the boot data.
  const std::string target = ld.d.Root() + "/Boot/twice.bootdata";
  const std::string bytes[2] = {std::string(100, 'A'), std::string(50, 'B')};
  auto name = amspeer::ZText("twice");
  // Either creator may close first; the later creator's file is the one under the ".tmp" name.
  for (int firstToClose : {0, 1}) {
    SCOPED_TRACE(firstToClose == 0 ? "earlier creator closes first"
                                   : "later creator closes first");
    { std::ofstream(target) << "the last boot data"; }
    amspeer::Peer c[2];
    uint32_t h[2];
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(c[i].ConnectLocal()) << ld.d.Log();
      h[i] = c[i].Write(100, 3, name.data(), static_cast<uint32_t>(name.size()));
      ASSERT_GE(h[i], 0xF600u);
      ASSERT_LE(h[i], 0xFFFFu);
    }
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(c[i].Write(h[i], 0xFFFFFFFF, bytes[i].data(),
                           static_cast<uint32_t>(bytes[i].size())),
                0u);
    int earlier = 0, later = 1;
    if (firstToClose == 0) {
      // The earlier creator's file no longer has the ".tmp" name: its close reports that and
      // leaves the boot data as they were.
      EXPECT_EQ(c[earlier].Write(111, 0, &h[earlier], 2), 1804u);
      EXPECT_EQ(DaemonProcess::ReadFile(target), "the last boot data");
      EXPECT_EQ(c[later].Write(111, 0, &h[later], 2), 0u);
      EXPECT_EQ(DaemonProcess::ReadFile(target), bytes[later]);
    } else {
      EXPECT_EQ(c[later].Write(111, 0, &h[later], 2), 0u);
      EXPECT_EQ(DaemonProcess::ReadFile(target), bytes[later]);
      EXPECT_EQ(c[earlier].Write(111, 0, &h[earlier], 2), 1804u);
      EXPECT_EQ(DaemonProcess::ReadFile(target), bytes[later]);
    }
    EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
  }
}

constexpr const char* kMarker = "MV_FILES_IN_MOUNTNS";

// The full-disk suite is disabled for ordinary runs: it needs the namespaces that this test makes
// for it, and runs only there.
TEST(DaemonFiles, FullDiskRunsInOwnNamespaces) {
  netns::RunInnerSuites(kMarker, "DISABLED_DaemonFilesFullDiskInner.*", "the full-disk test",
                        "-rmn");
}

TEST(DISABLED_DaemonFilesFullDiskInner, AStreamWhoseWriteFailedLeavesItsTargetAsItWas) {
  ASSERT_TRUE(netns::Inside(kMarker)) << "run by DaemonFiles.FullDiskRunsInOwnNamespaces";
  ASSERT_EQ(netns::Spawn({"ip", "link", "set", "lo", "up"}), 0) << "loopback of the namespace";
  LocalDaemon ld;
  // The boot directory is a file system of 1 MiB.
  const std::string boot = ld.d.Root() + "/Boot";
  ASSERT_EQ(mount("tmpfs", boot.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  const std::string target = boot + "/full.bootprj";
  { std::ofstream(target) << "the last whole project"; }
  ASSERT_TRUE(ld.Start()) << ld.d.Log();
  amspeer::Peer c;
  ASSERT_TRUE(c.ConnectLocal()) << ld.d.Log();
  constexpr uint32_t kProjectWrite = (2u << 16) | 0x12;
  auto name = amspeer::ZText("full");
  std::vector<uint8_t> out, chunk(256u << 10, 'x');
  // Kind 2 opened for writing: written under the name plus ".tmp", committed by the close.
  for (bool discard : {false, true}) {
    SCOPED_TRACE(discard ? "discarded" : "closed");
    ASSERT_EQ(c.ReadWrite(120, kProjectWrite, 4, name.data(), static_cast<uint32_t>(name.size()),
                          out),
              0u);
    uint32_t h = U32(out);
    uint32_t rc = 0;
    for (int i = 0; i < 8 && rc == 0; ++i)
      rc = c.ReadWrite(123, h, 4, chunk.data(), static_cast<uint32_t>(chunk.size()), out);
    ASSERT_EQ(rc, 1792u) << "the disk did not fill";
    uint8_t flag = 1;
    uint32_t closed = c.ReadWrite(121, h, 0, &flag, discard ? 1 : 0, out);
    if (discard) {
      EXPECT_EQ(closed, 0u);
      EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
    } else {
      EXPECT_NE(closed, 0u);
      std::filesystem::remove(target + ".tmp");
    }
    std::string now = DaemonProcess::ReadFile(target);
    EXPECT_TRUE(now == "the last whole project") << "the target holds " << now.size() << " bytes";
  }
  // Boot data written through a platform handle under ".tmp" (group 100, kind 3) on the full
  // disk: its close does not move the cut-off file over the last boot data.
  const std::string bootData = boot + "/state.bootdata";
  { std::ofstream(bootData) << "the last boot data"; }
  auto dataName = amspeer::ZText("state");
  uint32_t dh = c.Write(100, 3, dataName.data(), static_cast<uint32_t>(dataName.size()));
  ASSERT_GE(dh, 0xF600u);
  ASSERT_LE(dh, 0xFFFFu);
  uint32_t wrc = 0;
  for (int i = 0; i < 8 && wrc == 0; ++i)
    wrc = c.Write(dh, 0xFFFFFFFF, chunk.data(), static_cast<uint32_t>(chunk.size()));
  ASSERT_EQ(wrc, 0xFFFFFFFFu) << "the disk did not fill";
  EXPECT_NE(c.Write(111, 0, &dh, 2), 0u);
  std::string now = DaemonProcess::ReadFile(bootData);
  EXPECT_TRUE(now == "the last boot data") << "the boot data hold " << now.size() << " bytes";
  std::filesystem::remove(bootData + ".tmp");

  // With room again, the next writer commits.
  ASSERT_EQ(c.ReadWrite(120, kProjectWrite, 4, name.data(), static_cast<uint32_t>(name.size()),
                        out),
            0u);
  uint32_t h = U32(out);
  ASSERT_EQ(c.ReadWrite(123, h, 4, "new", 3, out), 0u);
  EXPECT_EQ(c.ReadWrite(121, h, 0, nullptr, 0, out), 0u);
  EXPECT_EQ(DaemonProcess::ReadFile(target), "new");
  ASSERT_EQ(kill(ld.d.Pid(), SIGTERM), 0);
  EXPECT_EQ(ld.d.Wait(), 0);
  umount(boot.c_str());
}

TEST(DISABLED_DaemonFilesFullDiskInner, AHashedWriteOrACopyThatRanOutOfRoomLeavesItsTargetAsItWas) {
  ASSERT_TRUE(netns::Inside(kMarker)) << "run by DaemonFiles.FullDiskRunsInOwnNamespaces";
  ASSERT_EQ(netns::Spawn({"ip", "link", "set", "lo", "up"}), 0) << "loopback of the namespace";
  LocalDaemon ld;
  // The boot directory is a file system of 1 MiB, of which a ballast file leaves 256 KiB; every
  // request below brings 512 KiB.
  const std::string boot = ld.d.Root() + "/Boot";
  ASSERT_EQ(mount("tmpfs", boot.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  const std::string ballast = boot + "/ballast";
  { std::ofstream(ballast) << std::string(768u << 10, 'b'); }
  ASSERT_EQ(std::filesystem::file_size(ballast), 768u << 10);
  ASSERT_TRUE(ld.Start()) << ld.d.Log();
  amspeer::Peer c;
  ASSERT_TRUE(c.ConnectLocal()) << ld.d.Log();

  // Group 180 offset 2 writes the file named by the GUID in the boot directory's "MvHashed".
  const uint8_t guid[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE, 1, 2, 3, 4, 5, 6, 7, 8};
  const std::string hashedDir = boot + "/MvHashed";
  const std::string hashed = hashedDir + "/12345678-9ABC-DEF0-0102-030405060708";
  std::filesystem::create_directory(hashedDir);
  auto hashedWrite = [&](const std::string& content) {
    std::vector<uint8_t> data(guid, guid + sizeof guid);
    data.insert(data.end(), content.begin(), content.end());
    std::vector<uint8_t> out;
    return c.ReadWrite(180, 2, 0, data.data(), static_cast<uint32_t>(data.size()), out);
  };
  // Group 136 with full paths (kind 0): a source outside the small file system.
  const std::string source = ld.d.Root() + "/source.bin";
  const std::string copiesDir = boot + "/copies";
  const std::string copied = copiesDir + "/copy.bin";
  std::filesystem::create_directory(copiesDir);
  { std::ofstream(source) << std::string(512u << 10, 's'); }
  auto copy = [&](uint32_t bits) {
    std::vector<uint8_t> names = amspeer::ZText(source), to = amspeer::ZText(copied);
    names.insert(names.end(), to.begin(), to.end());
    std::vector<uint8_t> out;
    return c.ReadWrite(136, bits, 0, names.data(), static_cast<uint32_t>(names.size()), out);
  };
  auto namesIn = [](const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      names.insert(e.path().filename().string());
    return names;
  };

  const std::string big(512u << 10, 'n');
  struct Case {
    const char* what;
    bool hashedFile;  // else a copy
    uint32_t copyBits;
    bool targetExists;
  } cases[] = {
      {"hashed write over a file", true, 0, true},
      {"hashed write of a new file", true, 0, false},
      {"copy over a file", false, 0, true},
      {"copy replacing a file (bit 8)", false, 0x100, true},
      {"copy to a new file", false, 0, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string& target = k.hashedFile ? hashed : copied;
    const std::string dir = k.hashedFile ? hashedDir : copiesDir;
    std::filesystem::remove(target);
    if (k.targetExists) std::ofstream(target) << "the last whole file";
    std::set<std::string> before = namesIn(dir);
    uint32_t rc = k.hashedFile ? hashedWrite(big) : copy(k.copyBits);
    EXPECT_EQ(rc, k.hashedFile ? 1792u : 1804u) << "the disk did not fill";
    if (k.targetExists) {
      std::string now = DaemonProcess::ReadFile(target);
      EXPECT_TRUE(now == "the last whole file") << "the target holds " << now.size() << " bytes";
    } else {
      EXPECT_FALSE(std::filesystem::exists(target));
    }
    // Nothing is left beside the target to take the room.
    EXPECT_EQ(namesIn(dir), before);
  }

  // With room again, both replace their targets.
  std::filesystem::remove(ballast);
  EXPECT_EQ(hashedWrite(big), 0u);
  EXPECT_TRUE(DaemonProcess::ReadFile(hashed) == big);
  EXPECT_EQ(copy(0), 0u);
  EXPECT_EQ(std::filesystem::file_size(copied), 512u << 10);
  ASSERT_EQ(kill(ld.d.Pid(), SIGTERM), 0);
  EXPECT_EQ(ld.d.Wait(), 0);
  umount(boot.c_str());
}

TEST(DaemonFiles, CreateAnswersTheErrorNumberOfTheController) {
  LocalDaemon ld;
  ASSERT_TRUE(ld.Start()) << ld.d.Log();
  amspeer::Peer c;
  ASSERT_TRUE(c.ConnectLocal()) << ld.d.Log();
  // Group 110: create always with write access; the name's last part is longer than a file
  // system allows (ENAMETOOLONG, 63 on the controller), then a folder that does not exist
  // (ENOENT, 2 on both).
  struct Case {
    std::string name;
    uint32_t error;
  } cases[] = {{ld.d.Root() + "/Boot/" + std::string(300, 'n'), 63},
               {ld.d.Root() + "/missing/file.txt", 2}};
  for (const Case& k : cases) {
    uint32_t head[6] = {0x40000000, 0, 2, 0x80, 0, static_cast<uint32_t>(k.name.size())};
    std::vector<uint8_t> record(sizeof head + k.name.size());
    std::memcpy(record.data(), head, sizeof head);
    std::memcpy(record.data() + sizeof head, k.name.data(), k.name.size());
    std::vector<uint8_t> out;
    EXPECT_EQ(c.ReadWrite(110, 0, 4, record.data(), static_cast<uint32_t>(record.size()), out),
              1803u)
        << k.name;
    EXPECT_EQ(U32(out), k.error) << k.name;
  }
}

}  // namespace
