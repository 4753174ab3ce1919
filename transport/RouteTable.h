// The live route list of the connection owner: every connection to a remote router (each with
// its sub-routes), among them the peers of the TLS listener whose trust is still pending, and the
// lock that guards the list and every sub-route map. Look-ups by NetId, route name, host name and
// peer address. The list holds one reference of each listed connection; whoever takes a
// connection out (Remove, TakeAll) takes that reference over.
//
// Lock: recursive, and the table itself is the lockable (std::lock_guard<CRouteTable>), so that a
// caller holds it across several steps (find, then change). It is taken after the owner's
// file-edit lock, never before it. No connection is closed while it is held: a close path calls
// back into the owner and takes it again from the connection's own thread.
#pragma once

#include <mbedtls/x509_crt.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "transport/PeerLeaveBurst.h"
#include "transport/connection/AmsTcpSocket.h"

class CRouteTable {
 public:
  void lock() { m_lock.lock(); }
  void unlock() { m_lock.unlock(); }
  bool try_lock() { return m_lock.try_lock(); }

  // Appends connection.
  void Add(CAmsTcpSocket* connection);
  // Appends connection only while fewer than cap connections are listed.
  bool AddBelow(CAmsTcpSocket* connection, size_t cap);
  // False when connection is not listed.
  bool Remove(CAmsTcpSocket* connection);
  bool Contains(CAmsTcpSocket* connection);
  size_t Count();
  // Empties the list; the caller holds the list's references of the connections returned.
  std::vector<CAmsTcpSocket*> TakeAll();
  // The connection at index in the list's order, or null; hold the lock while it is used.
  CAmsTcpSocket* At(size_t index);

  // The first listed connection for which match is true, found under the lock; no reference is
  // taken, so hold the lock while it is used or take one before letting the lock go.
  template <class Match>
  CAmsTcpSocket* FindIf(Match match) {
    std::lock_guard<std::recursive_mutex> lk(m_lock);
    for (CAmsTcpSocket* c : m_routes)
      if (match(c)) return c;
    return nullptr;
  }
  // Calls visit for each listed connection under the lock.
  template <class Visit>
  void ForEach(Visit visit) {
    std::lock_guard<std::recursive_mutex> lk(m_lock);
    for (CAmsTcpSocket* c : m_routes) visit(c);
  }

  // The connection whose route name is name (ignoring case), referenced (SocketRelease it), or
  // null.
  CAmsTcpSocket* FindByName(const std::string& name);
  // The connection that serves netId as its remote NetId, or null (no reference, as FindIf).
  CAmsTcpSocket* FindByNetId(const AmsNetId_& netId);
  // Whether a connection's peer address text is text (ignoring case).
  bool HasPeerAddress(const char* text);
  // Whether a connection serves netId, as its remote NetId or as one of its sub-routes.
  bool ServesNetId(CAmsNetId netId);
  // Whether a connection other than connection serves netId; one that holds peer as a CA
  // certificate is the same route, met again, and does not count.
  bool ServedElsewhere(CAmsTcpSocket* connection, const AmsNetId_& netId,
                       const mbedtls_x509_crt* peer);
  // The remote NetId of the connection whose host name is host (ignoring case).
  bool NetIdOfHost(const char* host, AmsNetId_& out);

  // A peer of the TLS listener joined the list with its trust pending.
  void PendingPeerJoined();
  // Such a peer left; true when the memory of a burst of them should go back to the system.
  bool PendingPeerLeft();

 private:
  std::recursive_mutex m_lock;
  std::vector<CAmsTcpSocket*> m_routes;
  CPeerLeaveBurst m_peerBurst;
};
