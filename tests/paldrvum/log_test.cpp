// The driver log: threshold, the writer chosen from MV_LOG_TIMESTAMPS, TERM and the terminal,
// and the exact form of plain, stamped and coloured lines. Colour needs a terminal, so those
// cases write to a pseudo terminal in raw mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <string>

#include "paldrvum/MvLog.h"
#include "paldrvum/MvPalDrvUm.h"

namespace {

// Points standard error at a file or a pseudo terminal for one test and reads what was written.
class Log : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = dup(2);
    unsetenv("MV_LOG_TIMESTAMPS");
    unsetenv("TERM");
  }
  void TearDown() override {
    dup2(saved_, 2);
    close(saved_);
    if (master_ >= 0) close(master_);
    unsetenv("MV_LOG_TIMESTAMPS");
    unsetenv("TERM");
    mv_pal_set_log_level(5);
    mv_pal_init_log();  // back to what the environment says (plain without a terminal)
  }

  void ToFile() {
    char path[] = "/tmp/paldrvum_log_XXXXXX";
    int fd = mkstemp(path);
    unlink(path);
    file_ = fd;
    dup2(fd, 2);
  }

  void ToTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    int slave = open(ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    dup2(slave, 2);
    close(slave);
  }

  std::string Written() {
    std::string out;
    char buf[4096];
    if (master_ >= 0) {
      pollfd p{master_, POLLIN, 0};
      while (poll(&p, 1, 50) > 0) {
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, n);
      }
    } else {
      lseek(file_, 0, SEEK_SET);
      ssize_t n;
      while ((n = read(file_, buf, sizeof buf)) > 0) out.append(buf, n);
      ftruncate(file_, 0);
      lseek(file_, 0, SEEK_SET);
    }
    return out;
  }

  int saved_ = -1;
  int file_ = -1;
  int master_ = -1;
};

}  // namespace

TEST_F(Log, ThresholdFiltersByUnsignedLevel) {
  ToFile();
  mv_pal_init_log();
  setenv("MV_LOG_TIMESTAMPS", "0", 1);
  mv_pal_init_log();
  EXPECT_EQ(mvlog(6, "six\n"), 0);
  EXPECT_EQ(mvlog(5, "five %d\n", 5), 7);
  EXPECT_EQ(mv_pal_log(-1, "negative\n"), 0);  // a huge level passes no ordinary threshold
  mv_pal_set_log_level(-2);
  EXPECT_EQ(mv_pal_log(-1, "negative\n"), 0);
  EXPECT_EQ(mv_pal_log(-2, "negative\n"), 9);
  mv_pal_set_log_level(-1);
  EXPECT_EQ(mvlog(0, "zero\n"), 0);
  EXPECT_EQ(Written(), "five 5\nnegative\n");
}

TEST_F(Log, StampedOnAFileByDefault) {
  ToFile();
  mv_pal_init_log();  // standard error is no terminal: time stamps on
  int n = mvlog(3, "after\n");
  std::string out = Written();
  EXPECT_EQ(n, static_cast<int>(out.size()));
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[\d\d:\d\d:\d\d\.\d{9}\] after\n)"))) << out;
  mv_pal_deinit_log();
  mvlog(3, "still\n");
  EXPECT_TRUE(std::regex_match(Written(), std::regex(R"(\[\d\d:\d\d:\d\d\.\d{9}\] still\n)")));
}

TEST_F(Log, ErrnoOfTheCallerIsSeenByTheFormat) {
  ToFile();
  setenv("MV_LOG_TIMESTAMPS", "0", 1);
  mv_pal_init_log();
  errno = ENOENT;
  mvlog(3, "%m\n");
  EXPECT_EQ(Written(), "No such file or directory\n");
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Log, ColourOnATerminalWithAColourTerm) {
  ToTerminal();
  setenv("TERM", "xterm-256color", 1);
  setenv("MV_LOG_TIMESTAMPS", "0", 1);
  mv_pal_init_log();
  EXPECT_EQ(mvlog(3, "error\n"), 16);
  EXPECT_EQ(Written(), "\x1B[;31merror\x1B[0m\n");
  mvlog(4, "warn");
  EXPECT_EQ(Written(), "\x1B[;1mwarn\x1B[0m");
  mvlog(5, "\n\n");
  EXPECT_EQ(Written(), "\x1B[;1m\x1B[0m\n\n");
  mv_pal_set_log_level(7);
  mvlog(6, "info\n");
  EXPECT_EQ(Written(), "info\n");

  setenv("MV_LOG_TIMESTAMPS", "1", 1);
  mv_pal_init_log();
  int n = mvlog(0, "stamped\n");
  std::string out = Written();
  EXPECT_EQ(n, static_cast<int>(out.size()));
  EXPECT_TRUE(
      std::regex_match(out, std::regex("\x1B\\[;32m\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{9}\\]\x1B\\[0m"
                                       "\x1B\\[;31mstamped\x1B\\[0m\n")))
      << out;
}

TEST_F(Log, NoColourWithoutAColourTermOrWithoutATerminal) {
  ToTerminal();
  setenv("TERM", "vt100", 1);
  mv_pal_init_log();  // a terminal without MV_LOG_TIMESTAMPS: no time stamps
  mvlog(3, "plain\n");
  EXPECT_EQ(Written(), "plain\n");
  close(master_);
  master_ = -1;
  ToFile();
  setenv("TERM", "xterm", 1);
  setenv("MV_LOG_TIMESTAMPS", "0", 1);
  mv_pal_init_log();
  mvlog(3, "file\n");
  EXPECT_EQ(Written(), "file\n");
}

TEST_F(Log, LongMessagesAreWrittenWhole) {
  ToFile();
  setenv("MV_LOG_TIMESTAMPS", "1", 1);
  mv_pal_init_log();
  std::string big(5000, 'y');
  mvlog(3, "%s\n", big.c_str());
  std::string out = Written();
  EXPECT_EQ(out.substr(out.size() - 5001), big + "\n");
}
