// A process killed while it stores events leaves a history that opens, passes the integrity
// check and holds every event of every batch that was committed before the kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "tests/eventlogger/HistoryTestUtil.h"

using namespace MvTest;

namespace {

// The child stores batches of 50 messages with ids counting up, forever, and writes the last
// id of each batch to the pipe once the batch has committed.
[[noreturn]] void StoreForever(const std::string& path, int out) {
  LoggerFixture f(path, 0, false);
  const std::string json = "{\"pad\":\"" + std::string(200, 'k') + "\"}";
  for (uint32_t id = 0;;) {
    for (int i = 0; i < 50; ++i, ++id) f.logger->LogMessageRaised(Message(id, id, json));
    f.Drain();
    if (f.logger->ValidateConnection() != 0) _exit(3);
    uint32_t last = id - 1;
    if (write(out, &last, sizeof last) != sizeof last) _exit(4);
  }
}

TEST(HistoryKill, KilledWhileStoringKeepsEveryCommittedBatch) {
  for (int round = 0; round < 3; ++round) {
    TempDir dir;
    std::string path = dir.file("LoggedEvents.db");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      StoreForever(path, fds[1]);
    }
    close(fds[1]);
    // Let it commit a number of batches, then kill it at a moment that differs per round.
    int64_t lastCommitted = -1;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300 + 150 * round);
    while (std::chrono::steady_clock::now() < until) {
      uint32_t last;
      if (read(fds[0], &last, sizeof last) != sizeof last) break;
      lastCommitted = last;
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    uint32_t last;
    while (read(fds[0], &last, sizeof last) == sizeof last) lastCommitted = last;
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;
    ASSERT_GT(lastCommitted, 0);

    EXPECT_EQ(SqliteCli(path, "PRAGMA integrity_check;"), "ok\n");
    int64_t stored = QueryNumber(
        path, "SELECT count(*) FROM Entities WHERE EventId <= " + std::to_string(lastCommitted));
    EXPECT_EQ(stored, lastCommitted + 1);
    // Whole batches only: what is stored beyond is a multiple of 50.
    EXPECT_EQ(QueryNumber(path, "SELECT count(*) FROM Events") % 50, 0);
    // The history opens again and takes new events.
    LoggerFixture f(path);
    f.logger->LogMessageRaised(Message(999999, 1));
    f.Drain();
    EXPECT_EQ(f.logger->ValidateConnection(), 0);
    EXPECT_EQ(QueryNumber(path, "SELECT count(*) FROM Entities WHERE EventId = 999999"), 1);
  }
}

}  // namespace
