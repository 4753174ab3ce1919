// The local client ports of the connection owner: the clients on this machine that a listener
// handed over (see CListeners), and how their memory, and that of the TLS listener's peers that
// left before they were trusted, goes back once a burst of them has left.
//
// Lock: the local-port lock guards the list; ports are closed only after it was released, since
// a port whose connection ends asks the owner to forget it from its own thread.
#include <algorithm>

#include "platform/OsUserHeap.h"
#include "transport/TcpSocketOwner.h"
#include "transport/connection/AmsTcpPort.h"

namespace {
// How long no client of a burst may have left before its memory goes back.
constexpr unsigned kHeapReturnQuietMs = 200;
}  // namespace

// The port's thread already runs: its client may have been served and have left before the port
// is listed, and its thread then found nothing to take out. The ports found closed are taken out
// once this one is listed, so that it is among them then.
void CTcpSocketOwner::AdoptLocalPort(CAmsTcpPort* port) {
  {
    std::lock_guard<std::recursive_mutex> lk(m_localLock);
    m_localPorts.push_back(port);
    m_localBurst.Joined(m_localPorts.size());
  }
  RemoveDisconnectedLocalPorts();
}

// The memory of local clients that have left goes back to the system when most of a burst of
// them has left and no client has left for a moment (the ports that leave with it are still
// freeing their memory). A port leaves the list one of two ways, each under the local-port lock,
// and both take it out here: the service hears that its client has gone, and the burst counts
// it. True when the memory is due to go back.
bool CTcpSocketOwner::TakeOutLocalPort(std::vector<CAmsTcpPort*>::iterator& it) {
  OnLocalPortLeft(*it);
  it = m_localPorts.erase(it);
  return m_localBurst.Left(m_localPorts.size());
}

void CTcpSocketOwner::RemoveDisconnectedLocalPorts() {
  std::vector<CAmsTcpPort*> gone;
  bool giveBack = false;
  {
    std::lock_guard<std::recursive_mutex> lk(m_localLock);
    for (auto it = m_localPorts.begin(); it != m_localPorts.end();) {
      if ((*it)->IsClosed()) {
        gone.push_back(*it);
        giveBack |= TakeOutLocalPort(it);
      } else {
        ++it;
      }
    }
  }
  for (CAmsTcpPort* p : gone) {
    p->CloseSocket();
    p->SocketRelease();
  }
  if (giveBack) OsUserHeapReturnFreedSoon(kHeapReturnQuietMs);
}

bool CTcpSocketOwner::ForgetLocalPort(CAmsTcpSocket* port) {
  bool giveBack;
  {
    std::lock_guard<std::recursive_mutex> lk(m_localLock);
    auto it = std::find(m_localPorts.begin(), m_localPorts.end(), port);
    if (it == m_localPorts.end()) return false;
    giveBack = TakeOutLocalPort(it);
  }
  if (giveBack) OsUserHeapReturnFreedSoon(kHeapReturnQuietMs);
  return true;
}

void CTcpSocketOwner::RemoveLocalPorts() {
  std::vector<CAmsTcpPort*> ports;
  {
    // Taken out under the lock, closed after it: a port whose connection ends meanwhile asks
    // the owner to forget it from its own thread, which the closes below wait for.
    std::lock_guard<std::recursive_mutex> lk(m_localLock);
    ports.swap(m_localPorts);
  }
  for (CAmsTcpPort* p : ports) {
    FlushAmsPort(p);
    p->CloseSocket();
  }
  for (CAmsTcpPort* p : ports) {
    p->WaitForIdle();
    p->AmsDisconnect();
  }
  for (CAmsTcpPort* p : ports) {
    p->CloseSocket();
    p->SocketRelease();
  }
}

size_t CTcpSocketOwner::LocalPortCount() {
  std::lock_guard<std::recursive_mutex> lk(m_localLock);
  return m_localPorts.size();
}

// A peer of the TLS listener that left before it was trusted holds a session of its own until
// then (its handshake state, its buffers, its thread): the same as for local clients, that
// memory goes back once most of a burst of such peers has left.
void CTcpSocketOwner::PendingPeerLeft() {
  if (m_routeTable.PendingPeerLeft()) OsUserHeapReturnFreedSoon(kHeapReturnQuietMs);
}
