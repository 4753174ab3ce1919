// The live route list of the connection owner and its look-ups.
#include "transport/RouteTable.h"

#include <strings.h>

#include <algorithm>

// Takes no reference of its own: the one the caller holds becomes the list's.
void CRouteTable::Add(CAmsTcpSocket* connection) {
  std::lock_guard<std::recursive_mutex> lk(m_lock);
  m_routes.push_back(connection);
}

// Test and append share one lock, so two threads cannot both take the last place. On false the
// caller still owns its reference.
bool CRouteTable::AddBelow(CAmsTcpSocket* connection, size_t cap) {
  std::lock_guard<std::recursive_mutex> lk(m_lock);
  if (m_routes.size() >= cap) return false;
  m_routes.push_back(connection);
  return true;
}

// The pointer is only compared, never followed. On true the list's reference passes to the caller.
bool CRouteTable::Remove(CAmsTcpSocket* connection) {
  std::lock_guard<std::recursive_mutex> lk(m_lock);
  auto it = std::find(m_routes.begin(), m_routes.end(), connection);
  if (it == m_routes.end()) return false;
  m_routes.erase(it);
  return true;
}

bool CRouteTable::Contains(CAmsTcpSocket* connection) {
  std::lock_guard<std::recursive_mutex> lk(m_lock);
  return std::find(m_routes.begin(), m_routes.end(), connection) != m_routes.end();
}

size_t CRouteTable::Count() {
  std::lock_guard<std::recursive_mutex> lk(m_lock);
  return m_routes.size();
}

// The swap leaves the list empty at once, and the caller can close the connections after the lock
// is gone.
std::vector<CAmsTcpSocket*> CRouteTable::TakeAll() {
  std::vector<CAmsTcpSocket*> out;
  std::lock_guard<std::recursive_mutex> lk(m_lock);
  out.swap(m_routes);
  return out;
}

// The list may shrink between Count and this call, so an index past the end gives null.
CAmsTcpSocket* CRouteTable::At(size_t index) {
  std::lock_guard<std::recursive_mutex> lk(m_lock);
  return index < m_routes.size() ? m_routes[index] : nullptr;
}

CAmsTcpSocket* CRouteTable::FindByName(const std::string& name) {
  // Held beyond the one in FindIf, so that no other thread can remove and release the connection
  // before SocketAddRef.
  std::lock_guard<std::recursive_mutex> lk(m_lock);
  CAmsTcpSocket* c = FindIf(
      [&](CAmsTcpSocket* r) { return strcasecmp(r->GetRouteName().c_str(), name.c_str()) == 0; });
  if (c) c->SocketAddRef();
  return c;
}

CAmsTcpSocket* CRouteTable::FindByNetId(const AmsNetId_& netId) {
  return FindIf([&](CAmsTcpSocket* c) { return c->GetRemoteAmsNetId() == netId; });
}

bool CRouteTable::HasPeerAddress(const char* text) {
  return FindIf([&](CAmsTcpSocket* c) {
           return strcasecmp(c->GetAddressText().c_str(), text) == 0;
         }) != nullptr;
}

bool CRouteTable::ServesNetId(CAmsNetId netId) {
  return FindIf([&](CAmsTcpSocket* c) {
           return CAmsNetId(c->GetRemoteAmsNetId()) == netId || c->SubRoutes().count(netId) != 0;
         }) != nullptr;
}

bool CRouteTable::ServedElsewhere(CAmsTcpSocket* connection, const AmsNetId_& netId,
                                  const mbedtls_x509_crt* peer) {
  return FindIf([&](CAmsTcpSocket* c) {
           if (c == connection) return false;
           bool owns =
               c->GetRemoteAmsNetId() == netId || c->SubRoutes().count(CAmsNetId(netId)) != 0;
           // With a null peer, every other owner of the NetId counts.
           return owns && !(peer && c->HasCaCertificate(peer));
         }) != nullptr;
}

bool CRouteTable::NetIdOfHost(const char* host, AmsNetId_& out) {
  std::lock_guard<std::recursive_mutex> lk(m_lock);
  CAmsTcpSocket* c =
      FindIf([&](CAmsTcpSocket* r) { return strcasecmp(r->GetHostNameText().c_str(), host) == 0; });
  // Copied while the lock still keeps the connection listed; out is left alone when no host
  // matches.
  if (c) out = c->GetRemoteAmsNetId();
  return c != nullptr;
}

void CRouteTable::PendingPeerJoined() {
  std::lock_guard<std::recursive_mutex> lk(m_lock);
  m_peerBurst.Joined(m_routes.size());
}

// Call it after Remove, since the list's present size is what counts. After a most of 40, the
// leave that brings it to 20 returns true, and the next round is due at 10.
bool CRouteTable::PendingPeerLeft() {
  std::lock_guard<std::recursive_mutex> lk(m_lock);
  return m_peerBurst.Left(m_routes.size());
}
