// USB device notifications: the event-line parser, the service's callback texts, and the client
// against a fake devd (a seqpacket server of the test on a temporary path): attach and detach
// lines reach the log, a restarted server is found again, a missing one is reported once and
// retried until the system stops.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "SysServiceHarness.h"
#include "ams/RegistryTestRoot.h"
#include "service/device/DevdNotification.h"

using namespace systest;

namespace {

// Accepted lines have four fields, or five with an ignored extra one; a sixth field or a double
// space is refused. A value ends at the next '=', so "name=ab=cd" gives "ab". The refused lines
// with "mvusb0000" are 54 and 55 characters long against 53 for the first accepted line, so their
// length cannot be the reason for the refusal.
TEST(DevdParse, Lines) {
  struct Case {
    const char* line;
    int rc;
    mvusb_actiontype_t action;
    const char* name;
  } cases[] = {
      {"!system=MVUSB subsystem=MVUSB type=ATTACH name=mvusb0", 0, MVUSB_ACTION_ATTACH, "mvusb0"},
      {"!system=MVUSB subsystem=MVUSB type=DETACH name=mvusb12\n", 0, MVUSB_ACTION_DETACH,
       "mvusb12"},
      {"!system=MVUSB subsystem=MVUSB type=ATTACH name=mvusb0 extra=1", 0, MVUSB_ACTION_ATTACH,
       "mvusb0"},
      {"!system=MVUSB subsystem=MVUSB type=ATTACH name=ab=cd", 0, MVUSB_ACTION_ATTACH, "ab"},
      {"!system=MVUSB subsystem=MVUSB type=ATTACH", -1, {}, ""},  // short
      {"!system=USB subsystem=MVUSB type=ATTACH name=mvusb0000", -1, {}, ""},
      {"!system=MVUSB subsystem=MVUSB type=CHANGE name=mvusb0", -1, {}, ""},
      {"!system=MVUSB subsystem=MVUSB  type=ATTACH name=mvusb0", -1, {}, ""},
      {"!system=MVUSB subsystem=MVUSB type=ATTACH name=mvusb0 a b", -1, {}, ""},
      {"!system=MVUSB subsystem=MVUSB kind=ATTACH name=mvusb0", -1, {}, ""},
      {"!system=MVUSB subsystem=MVUSB type=ATTACH dev=mvusb0000", -1, {}, ""},
  };
  for (const Case& c : cases) {
    mvusb_subsystem_t subsystem{};
    mvusb_actiontype_t action{};
    std::string name;
    EXPECT_EQ(parse_notification(c.line, std::strlen(c.line), subsystem, action, name), c.rc)
        << c.line;
    // The outputs are compared for accepted lines only; in the refused cases action and name are
    // mere fillers.
    if (c.rc == 0) {
      EXPECT_EQ(subsystem, MVUSB_SUBSYSTEM_USB);
      EXPECT_EQ(action, c.action) << c.line;
      EXPECT_EQ(name, c.name) << c.line;
    }
  }
}

// Six calls leave five events. The last one passes no service, so it can only return -1 and has
// nowhere to log.
TEST(DevdCallback, Texts) {
  TestService s;
  EXPECT_EQ(devd_notification(MVUSB_SUBSYSTEM_USB, MVUSB_ACTION_ATTACH, "mvusb0", 0, &s.Devd()), 0);
  EXPECT_EQ(devd_notification(MVUSB_SUBSYSTEM_USB, MVUSB_ACTION_DETACH, "mvusb0", 0, &s.Devd()), 0);
  // Channel events log and return 0; they do not count as a missing device name.
  EXPECT_EQ(devd_notification(MVUSB_SUBSYSTEM_CHANNEL, MVUSB_ACTION_CHANNEL_CONNECTED, nullptr, 0,
                              &s.Devd()),
            0);
  EXPECT_EQ(devd_notification(MVUSB_SUBSYSTEM_CHANNEL, MVUSB_ACTION_CHANNEL_LOST, nullptr, 104,
                              &s.Devd()),
            0);
  // An empty name for a device event is an error and is logged as such, unlike the null name of
  // the channel events above.
  EXPECT_EQ(devd_notification(MVUSB_SUBSYSTEM_USB, MVUSB_ACTION_ATTACH, "", 0, &s.Devd()), -1);
  EXPECT_EQ(devd_notification(MVUSB_SUBSYSTEM_USB, MVUSB_ACTION_ATTACH, "x", 0, nullptr), -1);
  auto ev = s.Events();
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0].t1, "MvUsb device </dev/mvusb0> attached.");
  EXPECT_EQ(ev[0].type, 4);
  EXPECT_EQ(ev[1].t1, "MvUsb device </dev/mvusb0> detached.");
  EXPECT_EQ(ev[2].t1, "Morvane USB notification channel connected.");
  // The 104 is the fourth argument of the callback, put into the text unchanged.
  EXPECT_EQ(ev[3].t1, "Morvane USB notification channel lost (error 104). Reconnecting.");
  EXPECT_EQ(ev[3].type, 2);
  EXPECT_EQ(ev[4].t1, "devd_notification() no device string!");
  EXPECT_EQ(ev[4].type, 1);
}

// A devd stand-in: one listening seqpacket socket; accepts one client at a time.
class FakeDevd {
 public:
  explicit FakeDevd(std::string path) : path_(std::move(path)) {}
  ~FakeDevd() { Stop(); }
  // Can be called again after Stop, which the restart test needs. The old socket file is removed
  // first because bind fails on an existing path.
  bool Start() {
    unlink(path_.c_str());
    // A seqpacket socket keeps message borders, so each Send reaches the client as one line even
    // without a newline.
    listener_ = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the structure was zeroed, so the path
    // stays NUL-terminated.
    std::strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
    return listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
           listen(listener_, 4) == 0;
  }
  // The receive timeout also limits accept on Linux. If no client connects within 5 s, it returns
  // -1 and the test fails instead of hanging.
  bool Accept() {
    timeval tv{5, 0};
    setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    client_ = accept(listener_, nullptr, nullptr);
    return client_ >= 0;
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // would end the test program.
  void Send(const std::string& line) { send(client_, line.data(), line.size(), MSG_NOSIGNAL); }
  // Closing the accepted socket is what the client sees as the loss of its channel. The
  // descriptors go back to -1, so the destructor can run after an explicit Stop without closing
  // them twice.
  void Stop() {
    if (client_ >= 0) close(client_);
    if (listener_ >= 0) close(listener_);
    client_ = listener_ = -1;
    unlink(path_.c_str());
  }

 private:
  std::string path_;
  int listener_ = -1;
  int client_ = -1;
};

// Points the client at a socket path inside the temporary registry root, through the DevdSocket
// value. No server listens there until a test starts its FakeDevd.
class DevdClient : public RegistryRoot {
 protected:
  void SetUp() override {
    RegistryRoot::SetUp();
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
    path = root + "/devd.pipe";
    HKEY key = nullptr;
    ASSERT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Dranholm\\Morvane3\\System", 0,
                                nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    ASSERT_EQ(
        OsRegSetValueExA(key, "DevdSocket", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                         static_cast<DWORD>(path.size() + 1)),
        0);
    OsRegCloseKey(key);
  }
  void TearDown() override {
    // Ends the client before the registry root with its settings goes away. This also covers tests
    // that finish with the client still running.
    s.UnregisterDevdNotification();
    RegistryRoot::TearDown();
  }
  // Waits until an event with the text has been logged (count times); false after 5 s.
  bool WaitFor(const std::string& text, size_t count = 1) {
    return s.WaitRecorded(
        [&] {
          size_t n = 0;
          // Counts every match since the service was created, not since this call. Waiting for a
          // repeated text therefore needs the total, such as 2 for the second connect.
          for (const Event& e : s.events) n += e.t1 == text;
          return n >= count;
        },
        5000);
  }
  // Takes the count at once, without waiting. It is conclusive only after something later in the
  // order has been seen.
  size_t Count(const std::string& text) {
    size_t n = 0;
    for (const Event& e : s.Events()) n += e.t1 == text;
    return n;
  }
  TestService s;
  std::string path;
};

// Follows one client through connect, events, loss of the server and reconnect. Each step waits
// for its log text before the next begins, so the order does not depend on timing.
TEST_F(DevdClient, EventsReachTheLogAndAServerRestartIsFollowed) {
  FakeDevd devd(path);
  ASSERT_TRUE(devd.Start());
  EXPECT_TRUE(s.RegisterDevdNotification());
  EXPECT_TRUE(s.RegisterDevdNotification());  // a second start registers nothing new
  ASSERT_TRUE(devd.Accept());
  ASSERT_TRUE(WaitFor("Morvane USB notification channel connected."));
  devd.Send("!system=MVUSB subsystem=MVUSB type=ATTACH name=mvusb0");
  // The parser refuses this line. The detach sent after it must still arrive, which shows that a
  // bad line does not cost the connection.
  devd.Send("!system=MVUSB subsystem=MVUSB type=CHANGE name=mvusb0");
  devd.Send("!system=MVUSB subsystem=MVUSB type=DETACH name=mvusb0\n");
  ASSERT_TRUE(WaitFor("MvUsb device </dev/mvusb0> detached."));
  // No wait is needed: the attach was sent before the detach, and the detach is already logged.
  EXPECT_EQ(Count("MvUsb device </dev/mvusb0> attached."), 1u);

  devd.Stop();
  // Error 0 stands for an orderly close by the server. Waiting for this text makes sure that the
  // client has noticed the loss before a new server appears on the same path.
  ASSERT_TRUE(WaitFor("Morvane USB notification channel lost (error 0). Reconnecting."));
  ASSERT_TRUE(devd.Start());
  ASSERT_TRUE(devd.Accept());
  ASSERT_TRUE(WaitFor("Morvane USB notification channel connected.", 2));
  devd.Send("!system=MVUSB subsystem=MVUSB type=ATTACH name=mvusb1");
  ASSERT_TRUE(WaitFor("MvUsb device </dev/mvusb1> attached."));
  // When this returns, the client has ended, so the state can be checked directly.
  s.UnregisterDevdNotification();
  EXPECT_FALSE(devd_notification_running());
}

// Registering succeeds even without a server, because the client keeps trying in the background.
TEST_F(DevdClient, MissingDevdIsReportedOnceAndRetried) {
  const std::string missing =
      "Morvane USB device notifications not available, devd is not running. System start "
      "continued, waiting for it.";
  EXPECT_TRUE(s.RegisterDevdNotification());  // the thread runs and retries
  // Checked without a wait: the report is already logged when the registration returns.
  EXPECT_EQ(Count(missing), 1u);
  s.UnregisterDevdNotification();  // ends the retry wait at once
  EXPECT_FALSE(devd_notification_running());
  EXPECT_TRUE(s.RegisterDevdNotification());
  EXPECT_EQ(Count(missing), 1u);  // once per service lifetime

  // devd appears later: the retry finds it.
  FakeDevd devd(path);
  // The client may connect as soon as the socket listens; the connection then waits in the backlog
  // until Accept takes it. The next retry has to come within the 5 s that Accept allows.
  ASSERT_TRUE(devd.Start());
  ASSERT_TRUE(devd.Accept());
  ASSERT_TRUE(WaitFor("Morvane USB notification channel connected."));
}

}  // namespace
