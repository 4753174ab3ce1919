// MD5 against the RFC 1321 test suite, checked also with md5sum, in one piece and in pieces.
#include "common/md5/MD5.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Each row pairs a text with its digest in lower-case hex. The 62-character row needs a second
// 64-byte block just for the padding and length, and the 80-character row fills one block and
// starts another.
const char* const kSuite[][2] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890123456789012345678901234567890"
     "1234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// The text goes through a temporary file, so NUL and other binary bytes reach the tool without
// shell quoting. The first 32 characters of its output line are the digest; the file name follows.
std::string Md5sum(const std::string& text) {
  char path[] = "/tmp/paldrvum_md5_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  std::string cmd = std::string("md5sum ") + path;
  FILE* p = popen(cmd.c_str(), "r");
  char out[64] = {0};
  EXPECT_NE(fgets(out, sizeof out, p), nullptr);
  pclose(p);
  unlink(path);
  return std::string(out, 32);
}

// `piece` must not be 0, or the loop would never advance. An empty text makes no Update call, so
// its digest comes from Final alone.
std::string Digest(const std::string& text, size_t piece) {
  MD5 md5;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t off = 0; off < text.size(); off += piece) {
    size_t n = text.size() - off < piece ? text.size() - off : piece;
    md5.Update(p + off, static_cast<uint32_t>(n));
  }
  md5.Final();
  return md5.digestText();
}

}  // namespace

TEST(MD5, Rfc1321SuiteMatchesMd5sum) {
  for (const auto& c : kSuite) {
    EXPECT_EQ(Digest(c[0], 1 << 20), c[1]) << c[0];
    EXPECT_EQ(Md5sum(c[0]), c[1]) << c[0];
  }
}

TEST(MD5, PiecesGiveTheSameDigestAsTheWhole) {
  std::string text;
  // The step 31 is odd, so the bytes run through all 256 values, NUL included, before repeating.
  for (int i = 0; i < 1000; ++i) text += static_cast<char>(i * 31 + 7);
  std::string whole = Md5sum(text);
  // The sizes sit around MD5's 64-byte block: 63 leaves a last piece of 55 bytes, 999 a last piece
  // of 1.
  for (size_t piece : {1, 63, 64, 65, 999}) EXPECT_EQ(Digest(text, piece), whole) << piece;
}

TEST(MD5, FinalClearsTheStateAndTheProceduralInterfaceChecksItsObject) {
  MD5* md5 = nullptr;
  ASSERT_EQ(md5_create(&md5), 0);
  EXPECT_EQ(md5->state[0], 0x67452301u);
  EXPECT_EQ(md5_update(md5, reinterpret_cast<const unsigned char*>("abc"), 3), 0);
  unsigned char digest[16];
  EXPECT_EQ(md5_final(digest, md5), 0);
  EXPECT_EQ(digest[0], 0x90);
  EXPECT_EQ(digest[15], 0x72);
  EXPECT_STREQ(md5->digestText(), "900150983cd24fb0d6963f7d28e17f72");
  for (uint32_t w : md5->state) EXPECT_EQ(w, 0u);
  EXPECT_EQ(md5->count[0], 0u);
  // The state is all zero after the final step, so the start values must be loaded again before
  // the object is reused.
  EXPECT_EQ(md5_init(md5), 0);
  EXPECT_EQ(md5_update(md5, reinterpret_cast<const unsigned char*>("a"), 1), 0);
  EXPECT_EQ(md5_final(digest, md5), 0);
  EXPECT_STREQ(md5->digestText(), "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(md5_delete(md5), 0);

  EXPECT_EQ(md5_create(nullptr), 1);
  EXPECT_EQ(md5_init(nullptr), 1);
  EXPECT_EQ(md5_update(nullptr, digest, 1), 1);
  EXPECT_EQ(md5_final(digest, nullptr), 1);
  EXPECT_EQ(md5_delete(nullptr), 1);
}
