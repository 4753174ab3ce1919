// The out-of-line parts of the system-call seam (OsUserSysCall.h): scripted counts for the
// vectored calls, and the errors that injected faults leave on streams.
#include "platform/OsUserSysCall.h"

#include <limits.h>

#include <mutex>
#include <set>

// Remembers which streams an injected fault has failed, and transfers socket messages cut to a
// byte cap. The stream set is touched only under StreamLock, and each change stores its new size
// here before unlocking, so inline callers can skip the lock while the count is 0.
std::atomic<unsigned> gOsUserStreamErrors{0};

namespace {

std::mutex& StreamLock() {
  // Never deleted, so stream calls during static destruction still find a live mutex.
  static std::mutex* m = new std::mutex;
  return *m;
}

std::set<FILE*>& Streams() {
  static std::set<FILE*>* s = new std::set<FILE*>;
  return *s;
}

}  // namespace

void OsUserStreamMarkError(FILE* stream) {
  std::lock_guard<std::mutex> lk(StreamLock());
  Streams().insert(stream);
  gOsUserStreamErrors.store(static_cast<unsigned>(Streams().size()));
}

bool OsUserStreamHasError(FILE* stream) {
  std::lock_guard<std::mutex> lk(StreamLock());
  return Streams().count(stream) != 0;
}

void OsUserStreamForget(FILE* stream) {
  std::lock_guard<std::mutex> lk(StreamLock());
  Streams().erase(stream);
  gOsUserStreamErrors.store(static_cast<unsigned>(Streams().size()));
}

namespace OsSys {

ssize_t CappedMessage(bool sending, int fd, msghdr* message, int flags, size_t cap) {
  iovec parts[IOV_MAX];
  size_t count = 0;
  for (size_t i = 0; i < message->msg_iovlen && count < IOV_MAX && cap > 0; ++i) {
    // With a cap of 10, parts of 6 and 8 bytes become 6 and 4; the caller's vector stays
    // unchanged.
    size_t take = std::min(message->msg_iov[i].iov_len, cap);
    if (take == 0) continue;
    parts[count++] = {message->msg_iov[i].iov_base, take};
    cap -= take;
  }
  msghdr m = *message;
  m.msg_iov = parts;
  m.msg_iovlen = count;
  ssize_t n = sending ? ::sendmsg(fd, &m, flags) : ::recvmsg(fd, &m, flags);
  message->msg_flags = m.msg_flags;
  message->msg_controllen = m.msg_controllen;
  return n;
}

}  // namespace OsSys
