// The connection owner of the daemon with a notice of every route that leaves its list, for tests
// that wait until the connections of dead sessions are gone.
#pragma once

#include <semaphore.h>
#include <time.h>

#include <cerrno>
#include <cstddef>

#include "transport/TcpIpConnection.h"

class CWatchedTcpIpConnection : public CTcpIpConnection {
 public:
  explicit CWatchedTcpIpConnection(IMvSysServiceLink* service) : CTcpIpConnection(service) {
    sem_init(&m_removed, 0, 0);
  }
  ~CWatchedTcpIpConnection() override {
    // The port's receive thread calls this class's overrides: it ends before they go.
    AmsDisconnect();
    sem_destroy(&m_removed);
  }

  // Waits until the route list holds `count` connections: looked at again after each removal;
  // false when it holds another number after `ms` milliseconds.
  bool WaitRouteCount(size_t count, int ms) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec++;
      deadline.tv_nsec -= 1000000000L;
    }
    while (RouteCount() != count)
      if (sem_clockwait(&m_removed, CLOCK_MONOTONIC, &deadline) != 0 && errno == ETIMEDOUT)
        return RouteCount() == count;
    return true;
  }

 protected:
  // Runs with the route lock held: the notice takes no lock of its own.
  bool RemoveClientSocketInternal(CAmsTcpSocket* connection) override {
    bool removed = CTcpIpConnection::RemoveClientSocketInternal(connection);
    if (removed) sem_post(&m_removed);
    return removed;
  }

 private:
  sem_t m_removed;
};
