// The registry API's Win32 results, the start-up defaults, the value encodings and the
// process-wide lifecycle, each against a registry file in its own temporary root.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "ams/registry/MvRegistryTrace.h"
#include "ams/RegistryTestRoot.h"

namespace {

// Both paths are relative to HKEY_LOCAL_MACHINE. The tests look for device settings under the
// first and for the directory settings of version 3.1 under the second.
const char kSys[] = "Software\\Dranholm\\Morvane3\\System";
const char kVer[] = "Software\\Dranholm\\Morvane3\\3.1";

// It lives at namespace scope because the trace hook is a plain function pointer and cannot carry
// a capture. SetUp empties it, so a test sees just its own messages.
std::string gTrace;
// The text comes with its length, so the append does not rely on a terminating NUL.
void CaptureTrace(const char* text, size_t len) { gTrace.append(text, len); }

class RegistryApi : public RegistryRoot {
 protected:
  // The buffer is cleared before the hook goes in and after the base set-up, so what a test finds
  // in gTrace was written after this point. Start-up messages are among it, because the tests
  // create the registry object later.
  void SetUp() override {
    RegistryRoot::SetUp();
    gTrace.clear();
    MvRegistrySetTraceOutput(CaptureTrace);
  }
  // The hook goes first, so whatever the base tear-down prints no longer lands in gTrace.
  void TearDown() override {
    MvRegistrySetTraceOutput(nullptr);
    RegistryRoot::TearDown();
  }
  // Opens the key if it exists and creates it, with missing parents, if not. The disposition is
  // not asked for, so a caller cannot tell which happened. The check is an EXPECT because gtest's
  // ASSERT macros need a function returning void; after a failure the caller goes on with the
  // handle as the call left it.
  HKEY Create(const char* path) {
    HKEY k = nullptr;
    EXPECT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &k, nullptr),
              0);
    return k;
  }
  // The size counts the terminating NUL, as Win32 expects for REG_SZ: "hello" is passed as 6
  // bytes, the size QuerySizesAndTypes gets back.
  LONG SetSz(HKEY k, const char* name, const char* text) {
    return OsRegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                            static_cast<DWORD>(strlen(text) + 1));
  }
};

TEST_F(RegistryApi, StartUpWritesDefaultsUnderTheRoot) {
  // The root holds no registry file yet. This first call therefore builds the object from the
  // defaults and, having write access, saves it; the reads below need no flush first.
  ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
  HKEY ver = nullptr, sys = nullptr, ident = nullptr;
  ASSERT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kVer, 0, KEY_READ, &ver), 0);
  EXPECT_EQ(QueryString(ver, "BootDir"), root + "/Boot/");
  EXPECT_EQ(QueryString(ver, "ConfigDir"), root + "/Config/");
  EXPECT_EQ(QueryString(ver, "InstallDir"), root + "/");
  EXPECT_EQ(QueryString(ver, "TargetDir"), root + "/Target/");
  EXPECT_EQ(QueryString(ver, "DriverAutoLoadDir"), root + "/Driver/AutoLoad/");
  ASSERT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kSys, 0, KEY_READ, &sys), 0);
  EXPECT_EQ(QueryDword(sys, "RunAsDevice"), 1u);
  ASSERT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Ident", 0, KEY_READ, &ident), 0);
  EXPECT_EQ(QueryString(ident, "DeviceType"), "MV/BSD");
  // Saved at once, with tab indentation, into the root directory.
  EXPECT_EQ(FileValue("/Key[@Name='Software']/Key[@Name='Dranholm']/Key[@Name='Morvane3']",
                      "CurrentVersion"),
            "3.1");
  // One tab before the HKLM key shows that it sits directly below the root element.
  EXPECT_NE(ReadFile(File()).find("\n\t<Key Name=\"HKLM\">"), std::string::npos);
  // Code 1 is what a missing file gives. UnreadableFileIsNeitherMovedNorOverwritten relies on a
  // different code for a file that exists but cannot be read.
  EXPECT_NE(gTrace.find("Failed to load Morvane registry(1).\n"), std::string::npos);
  std::string got;
  RegistryGetRootDir(got);
  EXPECT_EQ(got, root);
  for (HKEY k : {ver, sys, ident}) EXPECT_EQ(OsRegCloseKey(k), 0);
}

TEST_F(RegistryApi, DefaultAutoLoadDirAndRelativePathsAtStartUp) {
  // Three directory values cover three cases: relative, absolute and empty. DriverAutoLoadDir is
  // left out, so that one has to come from the default set below.
  WriteFile(File(),
            "<MvRegistry><Key Name=\"HKLM\"><Key Name=\"Software\"><Key Name=\"Dranholm\">"
            "<Key Name=\"Morvane3\"><Key Name=\"3.1\"><Value Name=\"TargetDir\" Type=\"SZ\">Target"
            "</Value><Value Name=\"ConfigDir\" Type=\"SZ\">/abs/</Value><Value Name=\"BootDir\" "
            "Type=\"SZ\"></Value></Key></Key></Key></Key></Key></MvRegistry>");
  // This has to precede the first registry call, because start-up is when missing values are
  // filled in.
  RegistrySetDefaultDriverAutoLoadDir("/opt/auto");
  ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
  HKEY ver = nullptr;
  ASSERT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kVer, 0, KEY_READ, &ver), 0);
  char cwd[1024];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // A relative directory is completed with the working directory, not with the registry root, and
  // gets no trailing slash. The absolute and the empty value stay as they are, while the auto-load
  // default "/opt/auto" gains its slash.
  EXPECT_EQ(QueryString(ver, "TargetDir"), std::string(cwd) + "/Target");
  EXPECT_EQ(QueryString(ver, "ConfigDir"), "/abs/");
  EXPECT_EQ(QueryString(ver, "BootDir"), "");
  EXPECT_EQ(QueryString(ver, "DriverAutoLoadDir"), "/opt/auto/");
  OsRegCloseKey(ver);
}

TEST_F(RegistryApi, OpenAndCreateResults) {
  RegistryEnableWriteAccess();
  // A made-up handle value, so that the loop below can tell an untouched output from one that was
  // set to null.
  HKEY k = reinterpret_cast<HKEY>(1);
  struct Case {
    const char* sub;
    LONG rc;
  } opens[] = {{"", 87},
               {"\\System", 87},
               {nullptr, 87},
               {"Software\\Nope", 2},
               {"software\\dranholm\\MORVANE3", 0}};
  // The first four cases fail and must leave k alone. An empty, a null and a backslash-led path
  // are bad arguments (87), a well-formed path without a key is 2, and the last case shows that
  // key names match regardless of case.
  for (const Case& c : opens) {
    HKEY before = k;
    EXPECT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, c.sub, 0, KEY_READ, &k), c.rc)
        << (c.sub ? c.sub : "null");
    if (c.rc != 0) {
      EXPECT_EQ(k, before);
    }
  }
  EXPECT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, nullptr), 87);
  // An unknown handle gives 1168 (not found), unlike Windows' usual invalid-handle code 6.
  EXPECT_EQ(OsRegOpenKeyExA(reinterpret_cast<HKEY>(0x7777), "Software", 0, KEY_READ, &k), 1168);
  DWORD disp = 0;
  HKEY a = nullptr;
  ASSERT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\New\\Deep", 0, nullptr, 0, 0, nullptr,
                              &a, &disp),
            0);
  // Disposition 1 means created and 2 means opened. The second create differs just in case, so it
  // must find the same key.
  EXPECT_EQ(disp, 1u);
  HKEY b = nullptr;
  ASSERT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\new\\deep", 0, nullptr, 0, 0, nullptr,
                              &b, &disp),
            0);
  EXPECT_EQ(disp, 2u);
  // Opening one key twice gives two handles. Each is closed separately, which is why b still
  // exists after a is closed.
  EXPECT_NE(a, b);
  // The name keeps the case it was first written with.
  ASSERT_EQ(OsRegFlushKey(nullptr), 0);
  EXPECT_NE(ReadFile(File()).find("<Key Name=\"Deep\""), std::string::npos);
  EXPECT_EQ(OsRegCloseKey(a), 0);
  EXPECT_EQ(OsRegCloseKey(a), 1168);
  // Closing a root handle leaves the root usable.
  EXPECT_EQ(OsRegCloseKey(HKEY_LOCAL_MACHINE), 0);
  EXPECT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &a), 0);
  // A handle names a path: once its key is gone it fails with 1168.
  EXPECT_EQ(OsRegDeleteKeyExA(HKEY_LOCAL_MACHINE, "Software\\New\\Deep", 0, 0), 0);
  // b was opened on the deleted key and has not been closed, so the 1168 comes from the missing
  // key and not from an unknown handle. The four bytes of disp merely serve as valid DWORD data.
  EXPECT_EQ(OsRegSetValueExA(b, "x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&disp), 4), 1168);
}

TEST_F(RegistryApi, QuerySizesAndTypes) {
  RegistryEnableWriteAccess();
  HKEY k = Create("Software\\T");
  ASSERT_EQ(SetSz(k, "s", "hello"), 0);
  char buf[16];
  // "hello" needs 6 bytes with its NUL, so 5 is one short: the call gives 234 (more data) but
  // still reports the type and the size to retry with.
  DWORD size = 5, type = 0;
  EXPECT_EQ(OsRegQueryValueExA(k, "s", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), 234);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  size = 6;
  EXPECT_EQ(OsRegQueryValueExA(k, "s", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), 0);
  EXPECT_STREQ(buf, "hello");
  type = 0;
  // With neither buffer nor size the query is an existence and type check. The capital S shows
  // that value names ignore case too.
  EXPECT_EQ(OsRegQueryValueExA(k, "S", nullptr, &type, nullptr, nullptr), 0);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // A buffer without a size is refused, since its length would be unknown. A null name is refused
  // as well; it does not stand for a default value as it does on Windows.
  EXPECT_EQ(OsRegQueryValueExA(k, "s", nullptr, &type, reinterpret_cast<BYTE*>(buf), nullptr), 87);
  EXPECT_EQ(OsRegQueryValueExA(k, nullptr, nullptr, &type, nullptr, &size), 87);
  EXPECT_EQ(OsRegQueryValueExA(k, "missing", nullptr, &type, nullptr, &size), 2);
}

TEST_F(RegistryApi, ValueEncodingsInTheFile) {
  WriteFile(
      File(),
      "<MvRegistry><Key Name=\"HKLM\"><Key Name=\"K\">"
      "<Value Name=\"d1\" Type=\"DW\">0x10</Value><Value Name=\"d2\" Type=\"DW\">#x10</Value>"
      "<Value Name=\"d3\" Type=\"DW\">10</Value><Value Name=\"d4\" Type=\"DW\">0X10</Value>"
      "<Value Name=\"b\" Type=\"BIN\">0a0B</Value><Value Name=\"bad\" Type=\"BIN\">0aZZ</Value>"
      "<Value Name=\"q\" Type=\"QW\">18446744073709551615</Value>"
      "<Value Name=\"m\" Type=\"M_SZ\"><MultiSz><Sz>a</Sz><Sz>bc</Sz></MultiSz></Value>"
      "<Value Name=\"m0\" Type=\"M_SZ\"><MultiSz/></Value>"
      "<Value Name=\"u\" Type=\"sz\">x</Value><Value Name=\"nt\">y</Value>"
      "</Key></Key></MvRegistry>");
  RegistryEnableWriteAccess();
  HKEY k = nullptr;
  ASSERT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "K", 0, KEY_READ, &k), 0);
  // The prefixes "0x" and "#x" select hexadecimal, so 10 reads as 16; without a prefix it is
  // decimal 10. A capital "0X" is not accepted as a prefix and yields 0.
  EXPECT_EQ(QueryDword(k, "d1"), 16u);
  EXPECT_EQ(QueryDword(k, "d2"), 16u);
  EXPECT_EQ(QueryDword(k, "d3"), 10u);
  EXPECT_EQ(QueryDword(k, "d4"), 0u);
  BYTE bin[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  DWORD size = sizeof(bin), type = 0;
  ASSERT_EQ(OsRegQueryValueExA(k, "b", nullptr, &type, bin, &size), 0);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(bin[0], 0x0A);
  EXPECT_EQ(bin[1], 0x0B);
  size = sizeof(bin);
  memset(bin, 0xEE, sizeof(bin));
  // A malformed BIN value still succeeds. Its size follows from the text, four digits giving two
  // bytes, and the 0xEE fill proves that the second byte was really written.
  ASSERT_EQ(OsRegQueryValueExA(k, "bad", nullptr, &type, bin, &size), 0);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(bin[0], 0x0A);
  EXPECT_EQ(bin[1], 0x00) << "undecoded bytes are reported as zero";
  uint64_t q = 0;
  size = 8;
  ASSERT_EQ(OsRegQueryValueExA(k, "q", nullptr, &type, reinterpret_cast<BYTE*>(&q), &size), 0);
  // The largest 64-bit value shows that the text is not read through a signed type, which could
  // not hold it.
  EXPECT_EQ(q, UINT64_MAX);
  char m[16];
  size = sizeof(m);
  ASSERT_EQ(OsRegQueryValueExA(k, "m", nullptr, &type, reinterpret_cast<BYTE*>(m), &size), 0);
  // "a" and "bc" take 2 and 3 bytes with their NULs, and the NUL ending the list makes 6. The
  // comparison passes the length explicitly because a string built from the bare literal would
  // stop at the first NUL.
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(std::string(m, 6), std::string("a\0bc\0\0", 6));
  size = 0;
  EXPECT_EQ(OsRegQueryValueExA(k, "m0", nullptr, &type, nullptr, &size), 0);
  // An empty list is reported as two NULs, not as zero bytes.
  EXPECT_EQ(size, 2u);
  // The nonzero size, and the type left over from the previous query, make it visible that the
  // failing call resets both. Type names are case-sensitive: "sz" is not "SZ", hence 5.
  size = 10;
  EXPECT_EQ(OsRegQueryValueExA(k, "u", nullptr, &type, nullptr, &size), 5);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(type, 0u);
  // A value without a type cannot be set; one with an unknown type text is replaced.
  DWORD one = 1;
  EXPECT_EQ(OsRegSetValueExA(k, "nt", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), 2);
  EXPECT_EQ(OsRegSetValueExA(k, "u", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), 0);
  EXPECT_EQ(QueryDword(k, "u"), 1u);
  // BIN is written back in upper case.
  BYTE two[2] = {0x0A, 0xBC};
  ASSERT_EQ(OsRegSetValueExA(k, "b2", 0, REG_BINARY, two, 2), 0);
  ASSERT_EQ(OsRegFlushKey(k), 0);
  EXPECT_EQ(FileValue("/Key[@Name='K']", "b2"), "0ABC");
  EXPECT_EQ(FileValue("/Key[@Name='K']", "u"), "1");
  OsRegCloseKey(k);
}

TEST_F(RegistryApi, SetValueArgumentsAndMultiStrings) {
  RegistryEnableWriteAccess();
  HKEY k = Create("Software\\M");
  DWORD d = 7;
  const BYTE* p = reinterpret_cast<const BYTE*>(&d);
  EXPECT_EQ(OsRegSetValueExA(k, nullptr, 0, REG_DWORD, p, 4), 87);
  EXPECT_EQ(OsRegSetValueExA(k, "v", 0, REG_DWORD, nullptr, 4), 87);
  // Type 5 is the big-endian DWORD of Win32, which this registry does not store.
  EXPECT_EQ(OsRegSetValueExA(k, "v", 0, 5, p, 4), 87);
  EXPECT_EQ(OsRegSetValueExA(k, "v", 0, REG_DWORD, p, 2), 87) << "short DWORD data";
  EXPECT_EQ(OsRegSetValueExA(k, "v", 0, REG_QWORD, p, 4), 87) << "short QWORD data";
  // None of the rejected calls may have left a value behind, so "v" must still be missing.
  EXPECT_EQ(OsRegQueryValueExA(k, "v", nullptr, nullptr, nullptr, nullptr), 2);

  const char two[] = "ab\0cd\0";  // two strings and the final NUL (7 bytes with the literal's)
  ASSERT_EQ(OsRegSetValueExA(k, "m", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(two), 7), 0);
  ASSERT_EQ(OsRegFlushKey(k), 0);
  std::string file = ReadFile(File());
  EXPECT_NE(file.find("<MultiSz>\n"), std::string::npos);
  EXPECT_NE(file.find("<Sz>ab</Sz>"), std::string::npos);
  EXPECT_NE(file.find("<Sz>cd</Sz>"), std::string::npos);
  // Without the final NUL the data are rejected and the stored value stays as it was.
  const char other[] = "xy\0zw\0";
  // Six bytes end with the NUL of "zw" and lack the one that ends the list. A size of 0 fails in
  // the same way.
  EXPECT_EQ(OsRegSetValueExA(k, "m", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(other), 6), 87);
  EXPECT_EQ(OsRegSetValueExA(k, "m", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(other), 0), 87);
  char out[16];
  DWORD size = sizeof(out), type = 0;
  ASSERT_EQ(OsRegQueryValueExA(k, "m", nullptr, &type, reinterpret_cast<BYTE*>(out), &size), 0);
  // The list comes back with the 7 bytes it was set with: two strings of 3 bytes and the final
  // NUL.
  EXPECT_EQ(std::string(out, size), std::string("ab\0cd\0\0", 7));
  EXPECT_EQ(OsRegFlushKey(k), 0);
  // A NUL where a string would start gives one empty string and ends the list.
  const char empty[] = "\0\0";
  ASSERT_EQ(OsRegSetValueExA(k, "e", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(empty), 2), 0);
  size = sizeof(out);
  ASSERT_EQ(OsRegQueryValueExA(k, "e", nullptr, &type, reinterpret_cast<BYTE*>(out), &size), 0);
  EXPECT_EQ(size, 2u);
  // A whitespace-only string survives a save and a reload.
  ASSERT_EQ(OsRegSetValueExA(k, "ws", 0, REG_SZ, reinterpret_cast<const BYTE*>(" "), 2), 0);
  ASSERT_EQ(OsRegFlushKey(k), 0);
  // Dropping the object is what makes this a real reload: the next open builds a new one from the
  // file. That one is read-only, which is enough to check the text.
  RegistryReInit();
  ASSERT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\M", 0, KEY_READ, &k), 0);
  EXPECT_EQ(QueryString(k, "ws"), " ");
  // A second reset is needed because write access has to be requested before the object exists.
  // The handle is opened again, as the old one belonged to the dropped object.
  RegistryReInit();
  RegistryEnableWriteAccess();
  ASSERT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\M", 0, KEY_READ, &k), 0);
  // SZ with or without the NUL in the size stores the same text.
  ASSERT_EQ(OsRegSetValueExA(k, "s", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 3), 0);
  EXPECT_EQ(QueryString(k, "s"), "abc");
  // Saves the first version, so that nothing is pending except what the identical set below might
  // record.
  EXPECT_EQ(OsRegFlushKey(k), 0);
  ASSERT_EQ(OsRegSetValueExA(k, "s", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 4), 0);
  struct stat before {};
  // The time is taken after the second set but before its flush. If that set had counted as a
  // change, the flush would rewrite the file and move the time.
  stat(File().c_str(), &before);
  EXPECT_EQ(OsRegFlushKey(k), 0);
  struct stat after {};
  stat(File().c_str(), &after);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec) << "identical set recorded a change";
  OsRegCloseKey(k);
}

TEST_F(RegistryApi, EnumerationAndKeyInfo) {
  WriteFile(File(),
            "<MvRegistry><Key Name=\"HKLM\"><Key Name=\"E\">"
            "<Value Name=\"one\" Type=\"DW\">1</Value><Value Type=\"DW\">9</Value>"
            "<Value Name=\"second\" Type=\"SZ\">abcdefgh</Value>"
            "<Key Name=\"a\"/><Key Name=\"longer\"/></Key></Key></MvRegistry>");
  RegistryEnableWriteAccess();
  HKEY k = nullptr;
  ASSERT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "E", 0, KEY_READ, &k), 0);
  char name[32];
  // On input the length is the buffer size with room for the NUL; on output it is the name's
  // length without it. "longer" therefore needs 7 and reports 6.
  DWORD len = sizeof(name);
  // Starts nonzero, so that the 0 below is known to come from the call. The last-write time is
  // reported as 0.
  ULONGLONG lw = 5;
  EXPECT_EQ(OsRegEnumKeyExA(k, 1, name, &len, nullptr, nullptr, nullptr, &lw), 0);
  EXPECT_STREQ(name, "longer");
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(lw, 0u);
  // One byte too few for "longer" and its NUL. The length set on failure again leaves out the NUL,
  // so a retry needs one more than it says.
  len = 6;
  EXPECT_EQ(OsRegEnumKeyExA(k, 1, name, &len, nullptr, nullptr, nullptr, nullptr), 234);
  EXPECT_EQ(len, 6u);
  len = sizeof(name);
  EXPECT_EQ(OsRegEnumKeyExA(k, 2, name, &len, nullptr, nullptr, nullptr, nullptr), 259);
  // A length of zero counts as a bad argument (87), not as a buffer that is too small (234).
  len = 0;
  EXPECT_EQ(OsRegEnumKeyExA(k, 0, name, &len, nullptr, nullptr, nullptr, nullptr), 87);
  char cls[4] = "zz";
  // The class is empty but still needs room for its NUL, so size 0 fails although the name fits.
  // With 4 bytes it becomes an empty string of length 0.
  DWORD clsLen = 0;
  len = sizeof(name);
  EXPECT_EQ(OsRegEnumKeyExA(k, 0, name, &len, nullptr, cls, &clsLen, nullptr), 234);
  clsLen = 4;
  len = sizeof(name);
  EXPECT_EQ(OsRegEnumKeyExA(k, 0, name, &len, nullptr, cls, &clsLen, nullptr), 0);
  EXPECT_STREQ(cls, "");
  EXPECT_EQ(clsLen, 0u);

  DWORD subKeys = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0;
  ASSERT_EQ(OsRegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &values,
                               &maxName, &maxData, nullptr, nullptr),
            0);
  EXPECT_EQ(subKeys, 2u);
  // The longest names, "longer" and "second", count 6 without a NUL, while the longest data,
  // "abcdefgh", count 9 with it. A caller must add one to the name lengths alone when sizing
  // buffers.
  EXPECT_EQ(maxSub, 6u);
  EXPECT_EQ(values, 2u) << "the unnamed value is not counted";
  EXPECT_EQ(maxName, 6u);
  EXPECT_EQ(maxData, 9u);
  // Enumerating 0..count-1 delivers every counted value.
  for (DWORD i = 0; i < values; ++i) {
    len = sizeof(name);
    DWORD type = 0;
    EXPECT_EQ(OsRegEnumValueA(k, i, name, &len, nullptr, &type, nullptr, nullptr), 0) << i;
  }
  // The count is also the first index past the end. Index 1 is "second", so the unnamed value
  // between the two is skipped here just as it is in the count.
  len = sizeof(name);
  EXPECT_EQ(OsRegEnumValueA(k, values, name, &len, nullptr, nullptr, nullptr, nullptr), 259);
  len = 3;
  EXPECT_EQ(OsRegEnumValueA(k, 1, name, &len, nullptr, nullptr, nullptr, nullptr), 234);
  EXPECT_EQ(len, 6u);
  char data[4];
  DWORD dsize = sizeof(data), type = 0;
  len = sizeof(name);
  // The name fits and the data do not: the call gives 234 but still delivers the name and the 9
  // bytes the data need.
  EXPECT_EQ(
      OsRegEnumValueA(k, 1, name, &len, nullptr, &type, reinterpret_cast<BYTE*>(data), &dsize),
      234);
  EXPECT_EQ(dsize, 9u);
  EXPECT_STREQ(name, "second");
  OsRegCloseKey(k);
}

TEST_F(RegistryApi, DeleteKeyValueAndTree) {
  RegistryEnableWriteAccess();
  // Creating the leaf also creates Sub above it, which the deletes below depend on.
  HKEY k = Create("Software\\D\\Sub\\Leaf");
  OsRegCloseKey(k);
  HKEY d = Create("Software\\D");
  ASSERT_EQ(SetSz(d, "v", "x"), 0);
  EXPECT_EQ(OsRegDeleteValueA(d, "V"), 0);
  EXPECT_EQ(OsRegDeleteValueA(d, "v"), 2);
  EXPECT_EQ(OsRegDeleteValueA(d, nullptr), 87);
  // Sub still holds Leaf, so a plain delete is refused with 5. Ident has no subkeys and can go;
  // OsRegDeleteTreeA takes Sub together with what is below it.
  EXPECT_EQ(OsRegDeleteKeyExA(d, "Sub", 0, 0), 5);
  EXPECT_EQ(OsRegDeleteKeyExA(d, "Nope", 0, 0), 2);
  EXPECT_EQ(OsRegDeleteKeyExA(d, "", 0, 0), 87);
  EXPECT_EQ(OsRegDeleteKeyExA(HKEY_LOCAL_MACHINE, "Ident", 0, 0), 0);
  EXPECT_EQ(OsRegDeleteTreeA(d, "Sub"), 0);
  HKEY gone = nullptr;
  EXPECT_EQ(OsRegOpenKeyExA(d, "Sub", 0, KEY_READ, &gone), 2);
  EXPECT_EQ(OsRegDeleteTreeA(d, ""), 87);
  // A hive cannot be deleted, but it can be emptied.
  HKEY hklmAlias = nullptr;
  ASSERT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &hklmAlias), 0);
  Create("Software\\D\\X");
  ASSERT_EQ(SetSz(d, "keep", "1"), 0);
  // With a null subkey the tree delete empties the key itself and keeps it, so d remains usable
  // for the query. An empty string, in contrast, is refused above with 87.
  EXPECT_EQ(OsRegDeleteTreeA(d, nullptr), 0);
  // Both counts start at 9, so that the zeros must have been written by the call.
  DWORD subKeys = 9, values = 9;
  ASSERT_EQ(OsRegQueryInfoKeyA(d, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(subKeys + values, 0u);
  EXPECT_EQ(OsRegDeleteTreeA(HKEY_LOCAL_MACHINE, nullptr), 0);
  EXPECT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &gone), 2);
  ASSERT_EQ(OsRegFlushKey(nullptr), 0);
  // Emptying the hive also removed the start-up defaults, and the save must not bring them back.
  EXPECT_EQ(ReadFile(File()).find("Software"), std::string::npos);
}

TEST_F(RegistryApi, ReadOnlyObjectsNeverWrite) {
  HKEY k = nullptr;
  // Without a file a read-only object holds the defaults in memory only.
  ASSERT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &k), 0);
  EXPECT_NE(access(File().c_str(), F_OK), 0) << "a read-only object wrote the file";
  // Write access asked for too late: the object stays read-only.
  RegistryEnableWriteAccess();
  ASSERT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, "X", 0, nullptr, 0, 0, nullptr, &k, nullptr), 0);
  // Changes succeed in memory, and it is the flush that reports the problem with 29 (write fault).
  EXPECT_EQ(OsRegFlushKey(nullptr), 29);
  EXPECT_NE(access(File().c_str(), F_OK), 0);
  // Only a new object can gain write access. Requested before first use, it also saves the
  // defaults at once.
  RegistryReInit();
  ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
  EXPECT_EQ(access(File().c_str(), F_OK), 0);
}

// A datagram socket standing for the log that a registry's "SyslogSocket" value names.
class LogSocket {
 public:
  // The address is zeroed and the copy stops one byte short, so the path stays terminated; a
  // longer one would be cut off. The socket must be bound before the registry starts, or the
  // report has nowhere to go.
  explicit LogSocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  // Closing a Unix socket leaves its file in place, so the name is removed separately.
  ~LogSocket() {
    close(fd_);
    unlink(path_.c_str());
  }
  std::string Next() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return "<none>";
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string path_;
  int fd_;
};

// A registry file that names its log and breaks after that setting.
std::string BrokenWithLog(const std::string& log) {
  // The setting is complete before the mismatched end tag "Kex" breaks the parse, so start-up has
  // to find the log in what was read up to there.
  return "<MvRegistry><Key Name=\"HKLM\"><Key Name=\"Software\"><Key Name=\"Dranholm\">"
         "<Key Name=\"Morvane3\"><Key Name=\"System\"><Value Name=\"SyslogSocket\" Type=\"SZ\">" +
         log + "</Value></Key><Key Name=\"Broken\"></Kex>";
}

TEST_F(RegistryApi, BrokenFilesAtStartUp) {
  // Unparsable with write access: moved aside, older backups kept, fresh defaults saved, and
  // the failure said with the file, the place and the backup name.
  const std::string broken = "<MvRegistry><Key Name=\"HKLM\">";
  // The plain backup name is taken in advance, so the broken file has to move to the next free
  // one, MvRegistry.1.bak.
  WriteFile(root + "/MvRegistry.bak", "old backup");
  WriteFile(File(), broken);
  ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
  EXPECT_EQ(ReadFile(root + "/MvRegistry.bak"), "old backup");
  EXPECT_EQ(ReadFile(root + "/MvRegistry.1.bak"), broken);
  EXPECT_EQ(FileValue("/Key[@Name='Ident']", "DeviceType"), "MV/BSD");
  EXPECT_NE(gTrace.find("Failed to load Morvane registry("), std::string::npos);
  EXPECT_NE(gTrace.find("Morvane registry file " + File() + " could not be parsed ("),
            std::string::npos)
      << gTrace;
  // The broken text has 29 characters, 12 for the root tag and 17 for the key tag. Offset 28 is
  // the last of them, where the input ends with both elements open.
  EXPECT_NE(gTrace.find("at offset 28); moved to " + root + "/MvRegistry.1.bak"), std::string::npos)
      << gTrace;
  RegistryReInit();

  // The file names its log: the report goes there, not to the registry's own output.
  {
    LogSocket log(root + "/log.sock");
    WriteFile(File(), BrokenWithLog(root + "/log.sock"));
    // Without this the report of the first case would still be in the buffer and defeat the check
    // that nothing went there.
    gTrace.clear();
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
    std::string line = log.Next();
    EXPECT_NE(line.find("could not be parsed (Start-end tags mismatch"), std::string::npos) << line;
    EXPECT_NE(line.find("moved to " + root + "/MvRegistry.2.bak"), std::string::npos) << line;
    // The number is facility times 8 plus severity: 3 * 8 + 1 = 25. Searching backwards from
    // position 0 makes this a test for a prefix.
    EXPECT_EQ(line.rfind("<25>", 0), 0u) << line;  // daemon facility, alert
    EXPECT_EQ(gTrace.find("could not be parsed"), std::string::npos) << gTrace;
    RegistryReInit();
  }
  // The named log is not there: the report is not lost, it goes to the registry's output.
  WriteFile(File(), BrokenWithLog(root + "/nobody.sock"));
  gTrace.clear();
  ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
  // The backup numbers run on because the files of the earlier cases still lie in the root.
  EXPECT_NE(gTrace.find("moved to " + root + "/MvRegistry.3.bak"), std::string::npos) << gTrace;
  RegistryReInit();
  // Parses but has no "MvRegistry": every key operation fails, nothing is written.
  WriteFile(File(), "<Other/>");
  // Start-up still returns an object here, so a caller cannot conclude from a non-null pointer
  // that the registry is usable.
  ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
  HKEY k = nullptr;
  EXPECT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Ident", 0, KEY_READ, &k), 1168);
  EXPECT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, "A", 0, nullptr, 0, 0, nullptr, &k, nullptr),
            1168);
  EXPECT_EQ(ReadFile(File()), "<Other/>");
}

TEST_F(RegistryApi, InitFromXmlTextAndGetXml) {
  EXPECT_TRUE(RegistryInit(
      "<MvRegistry><Key Name=\"HKLM\"><Key Name=\"Given\"><Value Name=\"v\" Type=\"SZ\">"
      "t\xC3\xA4xt</Value></Key></Key></MvRegistry>"));
  // An object already exists, so the new text is refused and the first one stays in force.
  EXPECT_FALSE(RegistryInit("<ignored/>"));
  HKEY k = nullptr;
  ASSERT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Given", 0, KEY_READ, &k), 0);
  // The two escaped bytes are one UTF-8 character, which must come back unchanged.
  EXPECT_EQ(QueryString(k, "v"), "t\xC3\xA4xt");
  std::string xml;
  ASSERT_TRUE(RegistryGetXml(xml));
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\"?>\n<MvRegistry>\n\t<Key Name=\"HKLM\">", 0), 0u);
  RegistryDestroy();
  // The second call finds no object and must do nothing.
  RegistryDestroy();
  // The text is used once: the next object reads the (missing) file again.
  EXPECT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Given", 0, KEY_READ, &k), 2);
}

TEST_F(RegistryApi, WideFunctions) {
  RegistryReInit();
  HKEY k = nullptr;
  EXPECT_EQ(OsRegCreateKeyExW(HKEY_LOCAL_MACHINE, L"A", 0, nullptr, 0, 0, nullptr, &k, nullptr),
            50);
  EXPECT_EQ(OsRegOpenKeyExW(HKEY_LOCAL_MACHINE, L"A", 0, 0, &k), 50);
  RegistryEnableWriteAccess();
  k = Create("Software\\W");
  DWORD d = 0x01020304;
  EXPECT_EQ(OsRegSetValueExW(k, L"d", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), 4), 50);
  ASSERT_EQ(SetSz(k, "s", "abc"), 0);
  ASSERT_EQ(OsRegSetValueExA(k, "d", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), 4), 0);
  wchar_t w[8];
  // Sizes are in bytes, not characters: there is room for two, while "abc" and its NUL need four.
  DWORD size = 2 * sizeof(wchar_t), type = 0;
  EXPECT_EQ(OsRegQueryValueExW(k, L"s", nullptr, &type, reinterpret_cast<BYTE*>(w), &size), 234);
  EXPECT_EQ(size, 4 * sizeof(wchar_t));
  size = sizeof(w);
  ASSERT_EQ(OsRegQueryValueExW(k, L"s", nullptr, &type, reinterpret_cast<BYTE*>(w), &size), 0);
  EXPECT_STREQ(w, L"abc");
  DWORD out = 0;
  size = 4;
  // Only text is widened. A DWORD keeps its four bytes, whichever of the two functions reads it.
  ASSERT_EQ(OsRegQueryValueExW(k, L"d", nullptr, &type, reinterpret_cast<BYTE*>(&out), &size), 0);
  EXPECT_EQ(out, d);
  size = 4;
  // The wide query requires the type pointer, whereas the narrow one accepts null for it.
  EXPECT_EQ(OsRegQueryValueExW(k, L"d", nullptr, nullptr, reinterpret_cast<BYTE*>(&out), &size),
            87);
  OsRegCloseKey(k);
}

}  // namespace

#include <sys/stat.h>

#include <set>
#include <thread>

namespace {

TEST_F(RegistryApi, UnreadableFileIsNeitherMovedNorOverwritten) {
  // A registry "file" that exists but cannot be read as one (here a directory).
  ASSERT_EQ(mkdir(File().c_str(), 0755), 0);
  ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
  EXPECT_NE(gTrace.find("Failed to load Morvane registry("), std::string::npos);
  // Code 1 stands for a missing file, after which defaults would be saved. Here something exists,
  // so another code must appear and the save must be held back.
  EXPECT_EQ(gTrace.find("Failed to load Morvane registry(1)"), std::string::npos) << gTrace;
  struct stat st {};
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << "moved away or replaced";
  EXPECT_NE(access((root + "/MvRegistry.bak").c_str(), F_OK), 0);
  // Write access was granted, yet the flush fails: saving would replace content that was not read.
  EXPECT_EQ(OsRegFlushKey(nullptr), 29);
  EXPECT_NE(gTrace.find("Skipped a registry save, the file could not be read\n"),
            std::string::npos);
  // The object is dropped before the directory standing in for the file is removed.
  RegistryReInit();
  rmdir(File().c_str());
}

TEST_F(RegistryApi, ThreadsMakingTheirFirstCallsShareOneObject) {
  // A race shows up only now and then, hence the repetition. The reset makes the threads of every
  // round compete to create the object anew.
  for (int round = 0; round < 20; ++round) {
    RegistryReInit();
    CMvXmlRegistry* got[8] = {};
    std::vector<std::thread> threads;
    // Each thread writes to its own array element, so the results need no lock, and they are read
    // only after the joins.
    for (auto& g : got) threads.emplace_back([&g] { g = RegistryEnableWriteAccess(); });
    for (auto& t : threads) t.join();
    std::set<CMvXmlRegistry*> distinct(std::begin(got), std::end(got));
    ASSERT_EQ(distinct.size(), 1u) << "round " << round;
    // Eight null pointers would also count as one distinct value, so the pointer itself is checked
    // too.
    ASSERT_NE(*distinct.begin(), nullptr);
  }
}

}  // namespace
