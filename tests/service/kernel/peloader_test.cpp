// PE loader and image checks against images built here with the MinGW compiler: status codes
// of refused files, the checksum and the relocations against python3-pefile, exports against
// objdump, imports, forwarders, the module list and the version resource.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>

#include "service/kernel/MvLdrHlp.h"
#include "service/kernel/MvPeLdr.h"
#include "service/PeTestImages.h"

using namespace petest;

namespace {

// Builds one image per test in a temporary directory. The tests run it or just inspect it
// according to the base they pass: base 0 means loading for this process, another base means
// relocating for a foreign address space.
class PeLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = BuildDll(dir_.path(), "basic.dll", kBasicImage);
    ASSERT_FALSE(image_.empty());
  }
  // Loads a file image with the given bytes and returns the verification status.
  uint32_t VerifyBytes(const std::vector<uint8_t>& bytes) {
    std::string p = dir_ / "bytes.dll";
    WriteBytes(p, bytes);
    uint32_t status = 0;
    uint8_t* img = MvLdrLoadImage(p.c_str(), status, nullptr);
    MvLdrFreeImage(img);
    return status;
  }
  // e_lfanew, the file offset of the PE signature, is stored at byte 60. Offsets from it used
  // below: 4 is the machine, 6 the section count, 24 the optional header's magic, 88 the checksum
  // and 168 the certificate table's directory entry (24 + 112 + 4 * 8).
  static uint32_t Lfanew(const std::vector<uint8_t>& b) {
    uint32_t v;
    std::memcpy(&v, b.data() + 60, 4);
    return v;
  }
  TempDir dir_;
  std::string image_;
};

TEST_F(PeLoader, RefusedFilesGiveTheirStatus) {
  std::vector<uint8_t> good = ReadBytes(image_);
  // The unchanged bytes must pass first, otherwise a failure below would prove nothing about the
  // change made.
  ASSERT_EQ(VerifyBytes(good), 0u);
  uint32_t lf = Lfanew(good);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
    uint32_t status;
  } cases[] = {
      {"not MZ", [](auto& b) { b[0] = 'X'; }, 0xC0000424},
      {"empty file", [](auto& b) { b.clear(); }, 0xC0000424},
      {"shorter than e_lfanew + 265", [&](auto& b) { b.resize(lf + 264); }, 0xC000007B},
      {"negative e_lfanew", [](auto& b) { b[63] = 0x80; }, 0xC000007B},
      {"e_lfanew past the end", [](auto& b) { b[62] = 0x7F; }, 0xC000007B},
      {"wrong machine", [&](auto& b) { b[lf + 4] = 0x4C; }, 0xC000007B},
      {"wrong magic", [&](auto& b) { b[lf + 24] = 0x07; }, 0xC000007B},
      {"section table past the end",
       [&](auto& b) {
         // Little-endian 0x7FFF, so 32767 section headers of 40 bytes each, more than a megabyte,
         // would have to fit in the file.
         b[lf + 6] = 0xFF;
         b[lf + 7] = 0x7F;
       },
       0xC000007B},
      {"certificate table past the end",
       [&](auto& b) {
         // The table would begin 8 bytes before the end and take 16, so it reaches 8 bytes past
         // the file.
         uint32_t dir[2] = {static_cast<uint32_t>(b.size() - 8), 16};
         std::memcpy(b.data() + lf + 168, dir, 8);
       },
       0xC000007B},
      {"checksum 0", [&](auto& b) { std::memset(b.data() + lf + 88, 0, 4); }, 0xC0000221},
      {"one byte changed", [&](auto& b) { b[b.size() / 2] ^= 1; }, 0xC0000221},
  };
  for (auto& c : cases) {
    // Every case starts from the good bytes. The structural changes also leave the stored checksum
    // stale, yet they report 0xC000007B or 0xC0000424: those checks come before the checksum.
    std::vector<uint8_t> b = good;
    c.change(b);
    EXPECT_EQ(VerifyBytes(b), c.status) << c.what;
  }
  uint32_t status = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(MvLdrLoadImage((dir_ / "missing.dll").c_str(), status, nullptr), nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0xC0000225u);
  EXPECT_NE(out.find("FileGetStatus failed with error 0xc0000225 (path/file not found)"),
            std::string::npos)
      << out;
  EXPECT_EQ(MvLdrLoadModule("", status, nullptr, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(status, 0xC0000225u);
}

TEST_F(PeLoader, ChecksumMatchesPefile) {
  // The linker's image, one with an odd size, and one whose data sums to many carries.
  std::vector<std::string> files = {image_};
  std::vector<uint8_t> odd = ReadBytes(image_);
  // The checksum adds 16-bit words, so a last byte without a partner needs its own treatment.
  odd.push_back(0xFF);
  WriteBytes(dir_ / "odd.dll", odd);
  files.push_back(dir_ / "odd.dll");
  std::vector<uint8_t> ones = ReadBytes(image_);
  // 4096 bytes of 0xFF add 2048 words of 0xFFFF, so that carries out of the low 16 bits must be
  // folded back in again and again.
  ones.resize(ones.size() + 4096, 0xFF);
  WriteBytes(dir_ / "ones.dll", ones);
  files.push_back(dir_ / "ones.dll");
  for (const std::string& f : files) {
    std::vector<uint8_t> b = ReadBytes(f);
    std::string expected = Pefile("print(pefile.PE(sys.argv[1]).generate_checksum())\n", f);
    EXPECT_EQ(MvLdrComputePEChecksum(b.data(), b.size()), std::stoul(expected)) << f;
  }
  std::vector<uint8_t> b = ReadBytes(image_);
  EXPECT_TRUE(MvLdrVerifyPEChecksum(b.data(), b.size()));
  // The checksum field lies 88 bytes past the PE signature, which itself follows the 64-byte DOS
  // header, so 100 bytes end before it.
  EXPECT_FALSE(MvLdrVerifyPEChecksum(b.data(), 100));
}

TEST_F(PeLoader, RelocationsForAChosenBaseMatchPefile) {
  for (uint64_t base : {0x0ull, 0xFFFFF80012340000ull, 0x7FFE00000ull}) {
    uint32_t status = 1;
    ExecModuleDef* m = MvLdrLoadModule(image_.c_str(), status, nullptr, nullptr, nullptr, base);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(status, 0u);
    // For base 0 the loader relocates to where the module was mapped, an address known only after
    // the load, so pefile has to be given that one.
    uint64_t target = base ? base : reinterpret_cast<uint64_t>(m->moduleBase);
    // pefile relocates the same file and prints for each section its RVA and its bytes in hex. The
    // smaller of raw and virtual size is used, which keeps file padding out of the comparison.
    std::string out = Pefile(
        "p = pefile.PE(sys.argv[1])\n"
        "p.relocate_image(int(sys.argv[2]))\n"
        "img = p.get_memory_mapped_image()\n"
        "for s in p.sections:\n"
        "  n = min(s.SizeOfRawData, s.Misc_VirtualSize) if s.Misc_VirtualSize else "
        "s.SizeOfRawData\n"
        "  print(s.VirtualAddress, img[s.VirtualAddress:s.VirtualAddress + n].hex())\n",
        image_, std::to_string(target));
    std::istringstream lines(out);
    uint32_t rva;
    std::string hex;
    int sections = 0;
    while (lines >> rva >> hex) {
      std::string ours;
      char two[3];
      for (size_t i = 0; i < hex.size() / 2; ++i) {
        snprintf(two, sizeof two, "%02x", m->moduleBase[rva + i]);
        ours += two;
      }
      EXPECT_EQ(ours, hex) << "section at " << rva << " for base " << target;
      ++sections;
    }
    // Without this an empty answer from Python would skip the loop and pass.
    EXPECT_GE(sections, 3);
    // The module has to be gone before the next round, because a module still listed would keep
    // the base of its first load.
    EXPECT_TRUE(MvLdrFreeModule(m));
  }
}

TEST_F(PeLoader, ExportsMatchObjdump) {
  uint32_t status = 0;
  const uint64_t base = 0xFFFFF80000000000ull;
  ExecModuleDef* m = MvLdrLoadModule(image_.c_str(), status, nullptr, nullptr, nullptr, base);
  ASSERT_NE(m, nullptr);
  std::string dump = petest::Run(std::string(MV_MINGW_OBJDUMP) + " -p " + image_);
  std::map<int, uint64_t> rvas;
  std::map<std::string, int> names;
  std::smatch s;
  // Matches an export row: the index into the address table in decimal, then the RVA in hex.
  std::regex eat(R"(\[\s*(\d+)\] \+base\[\s*\d+\] ([0-9a-f]+) Export RVA)");
  std::regex name(R"(\[\s*(\d+)\] (\w+)\n)");
  for (auto it = dump.cbegin(); std::regex_search(it, dump.cend(), s, eat); it = s[0].second)
    rvas[std::stoi(s[1])] = std::stoull(s[2], nullptr, 16);
  // Cutting out this one table keeps the name pattern from matching bracketed rows elsewhere in
  // the dump.
  std::string table = dump.substr(dump.find("[Ordinal/Name Pointer] Table"));
  table = table.substr(0, table.find("\n\n") + 1);
  for (auto it = table.cbegin(); std::regex_search(it, table.cend(), s, name); it = s[0].second)
    names[s[2]] = std::stoi(s[1]);
  ASSERT_EQ(names.size(), 3u) << dump;
  // The name table gives an index, the address table turns it into an RVA, and the lookup must
  // return that RVA plus the base asked for.
  for (auto& [n, index] : names) EXPECT_EQ(MvLdrFindProc(m, n.c_str()), base + rvas[index]) << n;
  EXPECT_EQ(MvLdrFindProc(m, "dllmain"), 0u);  // names compare case-sensitively
  EXPECT_EQ(MvLdrFindProc(m, "Missing"), 0u);
  EXPECT_EQ(MvLdrFindProc(nullptr, "DllMain"), 0u);
  MvLdrFreeModule(m);
}

TEST_F(PeLoader, SameFileTwiceIsOneModuleWithTwoReferences) {
  uint32_t status = 0;
  ExecModuleDef* a = MvLdrLoadModule(image_.c_str(), status, nullptr, nullptr, nullptr, 0x10000);
  // The list is searched by file name without directory and without regard to case, so this finds
  // the module loaded above and takes a second reference; base 0x20000 has no effect.
  ExecModuleDef* b = MvLdrLoadModule("BASIC.DLL", status, nullptr, nullptr, nullptr, 0x20000);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->referenceCount, 2u);
  EXPECT_EQ(a->targetBase, 0x10000u);  // the first load's base stays
  EXPECT_EQ(MvLdrFindModule("basic.dll"), a);
  // The return value tells whether the module was destroyed: the first call lowers the count from
  // 2 to 1, the second to 0.
  EXPECT_FALSE(MvLdrFreeModule(a));
  EXPECT_TRUE(MvLdrFreeModule(a));
  EXPECT_FALSE(MvLdrFreeModule(a));  // no longer listed
  EXPECT_EQ(MvLdrFindModule("basic.dll"), nullptr);
}

TEST_F(PeLoader, ImportsBindOnlyForImagesThatRunHere) {
  std::string lib = BuildDll(dir_.path(), "lib.dll",
                             "__attribute__((dllexport)) int Twice(int a) { return 2 * a; }\n"
                             "__attribute__((dllexport)) int Thrice(int a) { return 3 * a; }\n");
  std::string app = BuildDll(
      dir_.path(), "app.dll",
      "__attribute__((dllimport)) int Twice(int);\n"
      "__attribute__((dllimport)) int Thrice(int);\n"
      "__attribute__((dllexport)) int DllMain(void* m, unsigned r, void* x) { return 1; }\n"
      "__attribute__((dllexport)) int MvOsInit(void* d) { return Twice(2) + Thrice(1); }\n",
      lib);
  ASSERT_FALSE(app.empty());
  // The names are resolved relative to the working directory.
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  uint32_t status = 0;
  // Base 0 means that the image runs here, so its imports are bound to modules of this process,
  // which are loaded on the way.
  ExecModuleDef* m = MvLdrLoadModule(app.c_str(), status, nullptr, nullptr, nullptr, 0);
  ASSERT_NE(m, nullptr) << status;
  ExecModuleDef* l = MvLdrFindModule("lib.dll");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->referenceCount, 1u);
  // The import slots hold the library's exports.
  std::string out = Pefile(
      "p = pefile.PE(sys.argv[1])\n"
      "for e in p.DIRECTORY_ENTRY_IMPORT:\n"
      "  for i in e.imports: print(i.name.decode(), i.address - p.OPTIONAL_HEADER.ImageBase)\n",
      app);
  std::istringstream lines(out);
  std::string fn;
  uint64_t slot;
  int bound = 0;
  while (lines >> fn >> slot) {
    uint64_t value;
    // The script subtracts the preferred base, so slot is an RVA and indexes the mapped module
    // directly. A bound slot holds the 64-bit address of the function.
    std::memcpy(&value, m->moduleBase + slot, 8);
    EXPECT_EQ(value, MvLdrFindProc(l, fn.c_str())) << fn;
    ++bound;
  }
  EXPECT_EQ(bound, 2);
  EXPECT_TRUE(MvLdrFreeModule(m));
  EXPECT_EQ(MvLdrFindModule("lib.dll"), nullptr);  // the import's reference went with it

  // An image for another address space binds nothing of this process.
  testing::internal::CaptureStdout();
  EXPECT_EQ(MvLdrLoadModule(app.c_str(), status, nullptr, nullptr, nullptr, 0xFFFF800000000000),
            nullptr);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0xC0000001u);
  // A failed load must leave nothing listed: neither the image itself nor a library it may have
  // pulled in.
  EXPECT_EQ(MvLdrFindModule("app.dll"), nullptr);
  EXPECT_EQ(MvLdrFindModule("lib.dll"), nullptr);

  // A library that lacks one import: every name is tried, one mismatch message, the load fails.
  BuildDll(dir_.path(), "lib.dll", "__attribute__((dllexport)) int Twice(int a) { return a; }\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(MvLdrLoadModule(app.c_str(), status, nullptr, nullptr, nullptr, 0), nullptr);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0xC0000001u);
  EXPECT_NE(out.find("Unresolved external Thrice in Module"), std::string::npos) << out;
  EXPECT_NE(out.find("and runtime do not match"), std::string::npos) << out;
  // lib.dll could be loaded and Twice was found in it, but the failure over Thrice has to release
  // it again.
  EXPECT_EQ(MvLdrFindModule("lib.dll"), nullptr);
  std::filesystem::current_path(cwd);
}

TEST_F(PeLoader, ForwardersLoadTheirLibraryAndEndOnLoops) {
  BuildDll(dir_.path(), "other.dll", "__attribute__((dllexport)) int Real(int a) { return a; }\n");
  // ViaOther points into other.dll and Self at itself. Long has 40 + 1 + 40 = 81 characters, past
  // the 79 that the loader accepts.
  WriteText(dir_ / "fwd.def",
            "EXPORTS\nViaOther = other.Real\nSelf = fwd.Self\nLong = "
            "abcdefghijabcdefghijabcdefghijabcdefghij.abcdefghijabcdefghijabcdefghijabcdefghij\n");
  std::string fwd =
      BuildDll(dir_.path(), "fwd.dll", "int Unused(void) { return 0; }\n", dir_ / "fwd.def");
  ASSERT_FALSE(fwd.empty());
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  uint32_t status = 0;
  ExecModuleDef* m = MvLdrLoadModule("fwd.dll", status, nullptr, nullptr, nullptr, 0);
  ASSERT_NE(m, nullptr);
  ExecModuleDef* other = nullptr;
  // Resolving the forwarder is what brings other.dll in, so the lookup comes before the search for
  // that module.
  uint64_t real = MvLdrFindProc(m, "ViaOther");
  other = MvLdrFindModule("other.dll");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(real, MvLdrFindProc(other, "Real"));
  EXPECT_NE(real, 0u);
  EXPECT_EQ(MvLdrFindProc(m, "Self"), 0u);  // a forwarder to itself ends
  EXPECT_EQ(MvLdrFindProc(m, "Long"), 0u);  // names longer than 79 characters
  MvLdrFreeModule(m);
  // The module that followed the forwarder holds the reference to other.dll, so freeing it
  // releases both.
  EXPECT_EQ(MvLdrFindModule("other.dll"), nullptr);
  std::filesystem::current_path(cwd);
}

TEST_F(PeLoader, VersionResourceIsFoundBesideResourcesWithTheSameId) {
  // Three resource types share the ID 1: string 1 is stored in string block 1 (1 / 16 + 1), and
  // the raw data and the version carry the name 1. A search by ID without the type could stop at
  // the wrong one.
  const char* rc = R"(
STRINGTABLE
BEGIN
  1 "a string in block 1"
END
1 RCDATA { "raw data with name id 1" }
1 VERSIONINFO
FILEVERSION 3,1,402,55
PRODUCTVERSION 3,1,0,0
BEGIN
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "CompanyName", "Dranholm"
      VALUE "FileDescription", "Kernel image for tests"
    END
  END
END
)";
  std::string img = BuildDll(dir_.path(), "ver.dll", kBasicImage, "", rc);
  uint32_t status = 0;
  ExecModuleDef* m = MvLdrLoadModule(img.c_str(), status, nullptr, nullptr, nullptr, 0x1000000);
  ASSERT_NE(m, nullptr);
  const VS_FIXEDFILEINFO* info = MvLdrGetModuleFixedFileInfo(m);
  ASSERT_NE(info, nullptr);
  VS_FIXEDFILEINFO copy;
  std::memcpy(&copy, info, sizeof copy);
  EXPECT_EQ(copy.dwSignature, 0xFEEF04BDu);
  // A version part takes 16 bits, so 3,1,402,55 becomes 0x00030001 in the upper half and
  // 0x01920037 in the lower.
  EXPECT_EQ(copy.dwFileVersionMS, (3u << 16) | 1);
  EXPECT_EQ(copy.dwFileVersionLS, (402u << 16) | 55);
  char text[64];
  ASSERT_EQ(MvLdrGetModuleFileDescription(m, text, sizeof text), 0);
  EXPECT_STREQ(text, "Kernel image for tests");
  char shortText[7];
  // Seven bytes hold "Kernel" and the null. Cutting the text counts as success.
  ASSERT_EQ(MvLdrGetModuleFileDescription(m, shortText, sizeof shortText), 0);
  EXPECT_STREQ(shortText, "Kernel");
  MvLdrFreeModule(m);

  // No resource at all.
  m = MvLdrLoadModule(image_.c_str(), status, nullptr, nullptr, nullptr, 0x1000000);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(MvLdrGetModuleFixedFileInfo(m), nullptr);
  EXPECT_EQ(MvLdrGetModuleFileDescription(m, text, sizeof text), -1);
  MvLdrFreeModule(m);
}

TEST(LoaderHelper, TextsModesAndBoundedPrint) {
  EXPECT_STREQ(MvLdrGetErrorText(0xC0000603), "certificate not in trusted list");
  EXPECT_STREQ(MvLdrGetErrorText(0xC0000221), "PE image checksum mismatch");
  EXPECT_STREQ(MvLdrGetErrorText(0x12345678), "no error text found");
  EXPECT_STREQ(MvLdrGetErrorText(0), "STATUS_SUCCESS");

  std::string line255(255, 'x'), line300(300, 'y');
  testing::internal::CaptureStdout();
  MvLdrHlp::OsDbgPrint("%s", line255.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), line255);
  testing::internal::CaptureStdout();
  MvLdrHlp::OsReportLog(148, "%s", line300.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            std::string(255, 'y') + " - Message truncated to 255 characters.");

  TempDir dir;
  dir.Write("f.bin", "abc");
  uint64_t size = 99;
  EXPECT_EQ(MvLdrHlp::OsFileGetSize((dir / "none").c_str(), size), 0xC0000225u);
  EXPECT_EQ(size, 99u);
  EXPECT_EQ(MvLdrHlp::OsFileGetSize((dir / "f.bin").c_str(), size), 0u);
  EXPECT_EQ(size, 3u);
  for (int mode : {0, 17, 19}) {
    MvLdrHlp::FileHandle h = nullptr;
    ASSERT_EQ(MvLdrHlp::OsFileOpen((dir / "f.bin").c_str(), mode, h), 0u) << mode;
    char buf[8];
    size_t got = 0;
    // Asking for 8 bytes of a 3-byte file is no error; the count tells how much arrived.
    EXPECT_EQ(MvLdrHlp::OsFileRead(h, buf, sizeof buf, got), 0u);
    EXPECT_EQ(got, 3u) << mode;
    EXPECT_EQ(MvLdrHlp::OsFileClose(h), 0u);
  }
  // A non-null start value shows that a failed open clears the handle.
  MvLdrHlp::FileHandle h = reinterpret_cast<void*>(1);
  EXPECT_EQ(MvLdrHlp::OsFileOpen((dir / "none/x").c_str(), 2, h), 0xC0000225u);
  EXPECT_EQ(h, nullptr);

  // The fixed answers: no directories, no native modules, exceptions handled.
  char path[260] = "unchanged";
  uint32_t length = sizeof path;
  EXPECT_FALSE(MvLdrHlp::MvGetModulePath(path, length));
  EXPECT_EQ(length, 0u);
  length = sizeof path;
  EXPECT_FALSE(MvLdrHlp::MvGetBootPath(path, length));
  EXPECT_EQ(length, 0u);
  EXPECT_FALSE(MvLdrHlp::MvGetModulePath(path, static_cast<int>(sizeof path)));
  EXPECT_FALSE(MvLdrHlp::MvGetBootPath(path, static_cast<int>(sizeof path)));
  EXPECT_STREQ(path, "unchanged");
  MVMODULEINFO info{};
  EXPECT_FALSE(MvLdrHlp::OsGetModuleInformation(nullptr, path, &info, sizeof info));
  EXPECT_EQ(MvLdrHlp::FilterModuleLoadUnloadException("basic.dll", nullptr, nullptr), 1);
}

}  // namespace

namespace {

TEST_F(PeLoader, CertificateTableAddEnumerateAndRemove) {
  std::vector<uint8_t> in = ReadBytes(image_);
  // A certificate entry of 13 bytes: 8 bytes of header, whose length field counts the header too,
  // and 5 bytes of 0x5A as content.
  std::vector<uint8_t> cert(13, 0x5A);
  uint32_t len = 13;
  std::memcpy(cert.data(), &len, 4);
  cert[4] = 0x00;
  cert[5] = 0x02;  // revision 2.0
  cert[6] = 0x10;
  cert[7] = 0x00;  // PKCS signed data
  uint64_t outLength = 0;
  ASSERT_TRUE(MvLdrAddCertificate(in.data(), in.size(), cert.data(), nullptr, 0, outLength));
  // The table starts at a multiple of 8 and its entries are padded likewise: a file of 1001 bytes
  // would give offset 1008, and the 13-byte entry takes 16.
  uint64_t offset = (in.size() + 7) & ~7ull;
  EXPECT_EQ(outLength, offset + 16);
  std::vector<uint8_t> signedFile(outLength);
  ASSERT_TRUE(MvLdrAddCertificate(in.data(), in.size(), cert.data(), signedFile.data(),
                                  signedFile.size(), outLength));
  EXPECT_TRUE(MvLdrVerifyPEChecksum(signedFile.data(), signedFile.size()));
  EXPECT_EQ(std::memcmp(signedFile.data() + offset, cert.data(), 13), 0);
  // pefile reads the same table.
  WriteBytes(dir_ / "signed.dll", signedFile);
  // Entry 4 is the one directory whose address is a file offset and not an RVA, since the table is
  // not mapped into memory.
  EXPECT_EQ(Pefile("d = pefile.PE(sys.argv[1]).OPTIONAL_HEADER.DATA_DIRECTORY[4]\n"
                   "print(d.VirtualAddress, d.Size)\n",
                   dir_ / "signed.dll"),
            std::to_string(offset) + " 16\n");
  // An image with a certificate table loads.
  uint32_t status = 1;
  ExecModuleDef* m =
      MvLdrLoadModule((dir_ / "signed.dll").c_str(), status, nullptr, nullptr, nullptr, 0x10000);
  ASSERT_NE(m, nullptr);
  MvLdrFreeModule(m);

  uint32_t count = 0, indices[2] = {9, 9};
  // 0x10 is the type written into the entry above, and a capacity of 0 makes the call fail while
  // still counting the match.
  EXPECT_FALSE(
      MvLdrEnumerateCertificates(signedFile.data(), 0x10, count, indices, 0, signedFile.size()));
  EXPECT_EQ(count, 1u);  // counted past the capacity
  count = 0;
  EXPECT_TRUE(
      MvLdrEnumerateCertificates(signedFile.data(), 0xFF, count, indices, 2, signedFile.size()));
  EXPECT_EQ(indices[0], 0u);
  uint32_t length = 4;
  uint8_t entry[16];
  // Four bytes are too few, so the call fails and puts the needed 13 into length, which the second
  // call then uses.
  EXPECT_FALSE(MvLdrGetCertificateData(signedFile.data(), 0, entry, length, signedFile.size()));
  EXPECT_EQ(length, 13u);
  EXPECT_TRUE(MvLdrGetCertificateData(signedFile.data(), 0, entry, length, signedFile.size()));
  EXPECT_EQ(std::memcmp(entry, cert.data(), 13), 0);
  uint64_t starts[3], lengths[3];
  uint32_t ranges = 3;
  // Authenticode leaves the checksum field and the certificate table's directory entry out of the
  // hash, which splits the file into three ranges. The last must stop where the table starts.
  ASSERT_TRUE(
      MvLdrQueryHashDataAndSize(signedFile.data(), signedFile.size(), starts, lengths, ranges));
  EXPECT_EQ(starts[2] + lengths[2], offset);

  std::vector<uint8_t> plain(signedFile.size());
  uint32_t removed = 0;
  ASSERT_TRUE(MvLdrRemoveCertificate(signedFile.data(), signedFile.size(), 0xFF, plain.data(),
                                     plain.size(), outLength, &removed));
  EXPECT_EQ(removed, 1u);
  // The result ends at the aligned offset, so padding bytes added before the table stay in the
  // file.
  ASSERT_EQ(outLength, offset);
  plain.resize(outLength);
  uint32_t lf = Lfanew(in);
  uint32_t dir[2];
  std::memcpy(dir, plain.data() + lf + 168, 8);
  EXPECT_EQ(dir[0], 0u);
  EXPECT_EQ(dir[1], 0u);
  EXPECT_TRUE(MvLdrVerifyPEChecksum(plain.data(), plain.size()));
  // Compared up to the checksum field: with padding left in, the file can be longer than the input
  // and its checksum differ.
  EXPECT_TRUE(std::equal(in.begin(), in.begin() + lf + 88, plain.begin()));
}

}  // namespace

namespace {

TEST_F(PeLoader, UnwindEntryOfAnAddress) {
  // The option asks the compiler for unwind data for the plain C functions, which the lookup
  // needs.
  std::string withUnwind =
      BuildDll(dir_.path(), "unwind.dll", kBasicImage, "-fasynchronous-unwind-tables");
  uint32_t status = 0;
  ExecModuleDef* m = MvLdrLoadModule(withUnwind.c_str(), status, nullptr, nullptr, nullptr, 0);
  ASSERT_NE(m, nullptr);
  uint64_t init = MvLdrFindProc(m, "MvOsInit");
  uint64_t base = 0;
  MvUnwindHistoryTable history;
  // An address inside the function, one byte past its start, must be mapped to the entry that
  // covers it. The table in the image holds RVAs, so base is added before comparing.
  const RUNTIME_FUNCTION* f = MvLdrLookupFunctionEntry(init + 1, &base, &history);
  ASSERT_NE(f, nullptr);
  RUNTIME_FUNCTION copy;
  std::memcpy(&copy, f, sizeof copy);
  EXPECT_EQ(base, reinterpret_cast<uint64_t>(m->moduleBase));
  EXPECT_EQ(base + copy.BeginAddress, init);
  EXPECT_EQ(history.Count, 1u);
  EXPECT_EQ(history.HighAddress, base + copy.EndAddress);
  EXPECT_EQ(MvLdrLookupFunctionEntry(base + m->size + 4096, nullptr, nullptr), nullptr);
  MvLdrFreeModule(m);
}

}  // namespace

namespace {

// Images that run in this process: a library whose entry writes every call into its exported
// log, and a DLL that imports the library's Note and logs its own calls there.
const char* kLogLibrary = R"(
__attribute__((dllexport)) char g_log[32];
__attribute__((dllexport)) int g_count;
__attribute__((dllexport)) void* g_base[2];
__attribute__((dllexport)) int g_reserved;
__attribute__((dllexport)) int* g_detached;
__attribute__((dllexport)) void Note(char c) { if (g_count < 31) g_log[g_count++] = c; }
__attribute__((dllexport)) int DllMain(void* m, unsigned r, void* x) {
  g_base[r & 1] = m;
  g_reserved += x != 0;
  if (r == 0 && g_detached) ++*g_detached;
  Note(r == 1 ? 'B' : r == 0 ? 'b' : '?');
  return 1;
}
)";
// Upper case stands for attach (reason 1) and lower case for detach (reason 0), with A for this
// DLL and B for the library, so the order of the letters shows the order of the calls.
const char* kLogUser = R"(
__attribute__((dllimport)) void Note(char c);
__attribute__((dllexport)) int DllMain(void* m, unsigned r, void* x) {
  Note(r == 1 ? 'A' : r == 0 ? 'a' : '?');
  return 1;
}
)";

// An export of a module that runs here (its target base is its module base).
template <typename T>
T* Exported(ExecModuleDef* m, const char* name) {
  return reinterpret_cast<T*>(MvLdrFindProc(m, name));
}

class PeLoaderRunsHere : public PeLoader {
 protected:
  void SetUp() override {
    PeLoader::SetUp();
    lib_ = BuildDll(dir_.path(), "log.dll", kLogLibrary);
    user_ = BuildDll(dir_.path(), "user.dll", kLogUser, lib_);
    ASSERT_FALSE(user_.empty());
    // Imports are found relative to the working directory.
    cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // TearDown runs even when an assertion ends the test early, so later tests get their working
  // directory back.
  void TearDown() override { std::filesystem::current_path(cwd_); }
  std::string Log(ExecModuleDef* lib) {
    // The log has no need of a terminator, since g_count gives its length. Both live in the
    // module's memory, so this works just while the library is loaded.
    return std::string(Exported<char>(lib, "g_log"), *Exported<int>(lib, "g_count"));
  }
  std::string lib_, user_, cwd_;
};

TEST_F(PeLoaderRunsHere, DllsHearAttachOnceAndDetachOnEveryRelease) {
  uint32_t status = 0;
  ExecModuleDef* lib = MvLdrLoadModule("log.dll", status, nullptr, nullptr, nullptr, 0);
  ASSERT_NE(lib, nullptr) << std::hex << status;
  EXPECT_EQ(Log(lib), "B");
  // The entry stores its module argument under r & 1: slot 1 on attach, slot 0 on detach.
  EXPECT_EQ(Exported<void*>(lib, "g_base")[1], lib->moduleBase);
  // The importing DLL: the library is listed already, so it is not attached again.
  ExecModuleDef* user = MvLdrLoadModule(user_.c_str(), status, nullptr, nullptr, nullptr, 0);
  ASSERT_NE(user, nullptr) << std::hex << status;
  EXPECT_EQ(lib->referenceCount, 2u);
  EXPECT_EQ(Log(lib), "BA");
  // Releasing the user detaches it, then the library it held, which stays loaded.
  EXPECT_TRUE(MvLdrFreeModule(user));
  EXPECT_EQ(Log(lib), "BAab");
  EXPECT_EQ(lib->referenceCount, 1u);
  EXPECT_EQ(Exported<void*>(lib, "g_base")[0], lib->moduleBase);
  EXPECT_EQ(*Exported<int>(lib, "g_reserved"), 0);  // the third argument is always null
  // Once the library is destroyed its log is gone with it. The detach call is therefore counted in
  // a variable of the test, through the pointer stored in g_detached.
  int detached = 0;
  *Exported<int*>(lib, "g_detached") = &detached;
  EXPECT_TRUE(MvLdrFreeModule(lib));
  EXPECT_EQ(detached, 1);

  // Loaded through the import only: attached first, detached after the user, then destroyed.
  user = MvLdrLoadModule(user_.c_str(), status, nullptr, nullptr, nullptr, 0);
  ASSERT_NE(user, nullptr);
  lib = MvLdrFindModule("log.dll");
  ASSERT_NE(lib, nullptr);
  // Binding the import loads and attaches the library before the user's own entry runs, hence B
  // before A.
  EXPECT_EQ(Log(lib), "BA");
  detached = 0;
  *Exported<int*>(lib, "g_detached") = &detached;
  EXPECT_TRUE(MvLdrFreeModule(user));
  EXPECT_EQ(detached, 1);
  EXPECT_EQ(MvLdrFindModule("log.dll"), nullptr);
}

TEST_F(PeLoaderRunsHere, ImagesForATargetBaseAreNeverCalled) {
  uint32_t status = 0;
  const uint64_t target = 0x7FF000000000;
  ExecModuleDef* lib = MvLdrLoadModule("log.dll", status, nullptr, nullptr, nullptr, target);
  ASSERT_NE(lib, nullptr);
  // The export's address is in the target space; its bytes lie in the mapped module.
  uint64_t count = MvLdrFindProc(lib, "g_count") - target;
  int value = -1;
  std::memcpy(&value, lib->moduleBase + count, sizeof value);
  // An attach call would have noted one letter and made this 1.
  EXPECT_EQ(value, 0);
  EXPECT_TRUE(MvLdrFreeModule(lib));  // no detach call into memory that may not run
}

TEST_F(PeLoaderRunsHere, AConsoleImageIsStartedOnceWithNullArguments) {
  std::string exe = BuildConsoleImage(dir_.path(), "tool.exe", R"(
__attribute__((dllexport)) int g_started;
__attribute__((dllexport)) void* g_args[2] = {(void*)1, (void*)1};
int Start(void* a, void* b) { g_args[0] = a; g_args[1] = b; ++g_started; return 0; }
)",
                                      "Start");
  ASSERT_FALSE(exe.empty());
  uint32_t status = 0;
  ExecModuleDef* m = MvLdrLoadModule(exe.c_str(), status, nullptr, nullptr, nullptr, 0);
  ASSERT_NE(m, nullptr) << std::hex << status;
  // Subsystem 3 is a Windows console program, and 0x2000 is the flag that marks a DLL, so the
  // entry is called as a program start and not with a DLL's three arguments.
  EXPECT_EQ(m->subsystem, 3);
  EXPECT_FALSE(m->characteristics & 0x2000);
  EXPECT_EQ(*Exported<int>(m, "g_started"), 1);
  // Both arguments were initialised to 1, so null here shows that the entry really received null.
  EXPECT_EQ(Exported<void*>(m, "g_args")[0], nullptr);
  EXPECT_EQ(Exported<void*>(m, "g_args")[1], nullptr);
  // A second load of the same file is the same module: not started again.
  EXPECT_EQ(MvLdrLoadModule("tool.exe", status, nullptr, nullptr, nullptr, 0), m);
  EXPECT_EQ(*Exported<int>(m, "g_started"), 1);
  EXPECT_FALSE(MvLdrFreeModule(m));
  EXPECT_TRUE(MvLdrFreeModule(m));
}

TEST_F(PeLoader, CodeViewRecordByModuleAndByBase) {
  // The linker writes an "RSDS" record naming this PDB file.
  const std::string pdb = "a_long_program_database_name.pdb";
  std::string img =
      BuildDll(dir_.path(), "cv.dll", kBasicImage, "-Wl,--build-id -Wl,--pdb=" + (dir_ / pdb));
  ASSERT_FALSE(img.empty());
  std::string raw = Pefile(
      "p = pefile.PE(sys.argv[1])\n"
      "e = [d for d in p.DIRECTORY_ENTRY_DEBUG if d.struct.Type == 2][0].struct\n"
      "print(p.get_data(e.AddressOfRawData, e.SizeOfData).hex())\n",
      img);
  raw.erase(raw.find_last_not_of("\n") + 1);
  uint32_t status = 0;
  ExecModuleDef* m = MvLdrLoadModule(img.c_str(), status, nullptr, nullptr, nullptr, 0x1000000);
  ASSERT_NE(m, nullptr);

  // The length asked for is that of the text 36 bytes into the record, plus 40: the file name
  // starts at 24, so it is the record's size (with the name's terminator) plus 3.
  const uint32_t needed = static_cast<uint32_t>(raw.size() / 2 + 3);
  // In numbers: 24 bytes before the name, 32 characters, its null and 3 more make 60. The loader
  // comes to the same by way of the text at byte 36: 20 characters plus 40.
  ASSERT_EQ(needed, 24 + pdb.size() + 1 + 3);
  alignas(8) uint8_t buf[512];
  auto* record = reinterpret_cast<MDCVInfoPDB70*>(buf);
  uint32_t size = 10;
  EXPECT_FALSE(MvLdrGetDebugInfo(m, record, &size));
  EXPECT_EQ(size, needed);
  size = sizeof buf;
  ASSERT_TRUE(MvLdrGetDebugInfo(m, record, &size));
  EXPECT_EQ(size, needed);
  std::string copied;
  // Just the bytes of the record are compared; the last 3 of the size reported lie beyond it.
  for (size_t i = 0; i < raw.size() / 2; ++i) {
    char two[3];
    snprintf(two, sizeof two, "%02x", buf[i]);
    copied += two;
  }
  EXPECT_EQ(copied, raw);
  EXPECT_EQ(record->cv_signature, 0x53445352u);
  EXPECT_EQ(reinterpret_cast<const char*>(record->pdb_file_name), pdb);

  std::memset(buf, 0, sizeof buf);
  size = needed;
  ASSERT_TRUE(MvLdrGetDebugInfoByAddr(m->moduleBase, record, &size));
  EXPECT_EQ(reinterpret_cast<const char*>(record->pdb_file_name), pdb);
  // Not a module's base, or a module without a debug directory: nothing, size 0.
  size = sizeof buf;
  EXPECT_FALSE(MvLdrGetDebugInfoByAddr(m->moduleBase + 16, record, &size));
  EXPECT_EQ(size, 0u);
  MvLdrFreeModule(m);
  size = sizeof buf;
  EXPECT_FALSE(MvLdrGetDebugInfo(m, record, &size));  // no longer listed
  EXPECT_EQ(size, 0u);
  m = MvLdrLoadModule(image_.c_str(), status, nullptr, nullptr, nullptr, 0x1000000);
  ASSERT_NE(m, nullptr);
  size = sizeof buf;
  EXPECT_FALSE(MvLdrGetDebugInfo(m, record, &size));
  EXPECT_EQ(size, 0u);
  MvLdrFreeModule(m);
}

}  // namespace
