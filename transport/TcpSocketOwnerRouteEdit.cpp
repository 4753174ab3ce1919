// Route-file editing by the connection owner: enabling, disabling and deleting routes and
// sub-routes in the live list and in their files (the files' own steps are CRouteFileSet's).
//
// Locks: the file-edit lock serialises load-edit-save of the route files between the threads
// that change routes (ADS requests, UDP discovery, TLS sessions). It is taken before the
// route-list lock, never while that is held.
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "transport/TcpSocketOwner.h"
#include "transport/routes/RouteFileEdit.h"

namespace {
bool SameText(const char* a, const std::string& b) { return strcasecmp(a, b.c_str()) == 0; }

}  // namespace

// ---- enable ----

uint32_t CTcpSocketOwner::EnableRemoteComputer(const char* text, bool temporary,
                                               const AmsAddr_& from) {
  uint32_t rc = EnableRemoteComputer(text, temporary);
  if (rc == 0) OnRemoteConnectionStateChanged(text ? text : "", AmsAddrText(from), true);
  return rc;
}

uint32_t CTcpSocketOwner::DisableRemoteComputer(const char* text, bool temporary,
                                                const AmsAddr_& from) {
  uint32_t rc = DelDisableRemoteComputer(text, true, temporary);
  if (rc == 0) OnRemoteConnectionStateChanged(text ? text : "", AmsAddrText(from), false);
  return rc;
}

uint32_t CTcpSocketOwner::EnableRemoteComputer(const char* text, bool temporary) {
  std::lock_guard<CRouteFileSet> fileLock(m_routeFiles);
  std::string name = text ? text : "", address, topic, file, mode;
  if (!EvalRouteName(name, address, topic, file, mode)) return ADSERR_DEVICE_INVALIDDATA;
  std::string dir = GetStaticRoutesPath(true);
  pugi::xml_document doc;
  if (file.empty() || !LoadRouteFile(doc, file)) return ADSERR_DEVICE_ERROR;
  pugi::xml_node rc = doc.child("MvConfig").child("RemoteConnections");
  uint32_t result = ADSERR_DEVICE_ERROR;
  bool matched = false;
  {
    std::lock_guard<CRouteTable> lk(m_routeTable);
    if (!mode.empty()) {
      int created = 0;
      for (pugi::xml_node e : rc.children(mode.c_str())) {
        if (!CRouteFileSet::ElementMatches(e, name, address, topic)) continue;
        matched = true;
        e.remove_attribute("Disabled");
        created += AddMqttRouteInternal(e, dir.c_str(), mode.c_str());
      }
      if (created > 0) result = 0;
    } else if (pugi::xml_node e = CRouteFileSet::FindElement(rc, "", name, {}, {})) {
      matched = true;
      e.remove_attribute("Disabled");
      // A live route stays as it is: a second connection would take over its NetId.
      bool live = m_routeTable.FindIf([&](CAmsTcpSocket* c) {
        return c->GetTransportKind() == MV_ADDROUTE_TRANSPORT_TCP &&
               SameText(c->GetRouteName().c_str(), e.child("Name").text().as_string());
      }) != nullptr;
      if (live || AddRouteInternal(e, dir.c_str()) == 1) result = 0;
    }
  }
  if (matched && !temporary && !SaveRouteDocument(doc, file)) return ADSERR_DEVICE_ERROR;
  return result;
}

// ---- disable and delete ----

uint32_t CTcpSocketOwner::DelDisableRemoteComputer(const char* text, bool disable, bool temporary) {
  std::unique_lock<CRouteFileSet> fileLock(m_routeFiles);
  std::string original = text ? text : "";
  std::string name = original, address, topic, file, mode;
  bool unreadable = false;
  if (!EvalRouteName(name, address, topic, file, mode, &unreadable))
    return ADSERR_DEVICE_INVALIDDATA;
  uint32_t wanted = mode.empty() ? MV_ADDROUTE_TRANSPORT_TCP : MV_ADDROUTE_TRANSPORT_MQTT;

  // The documents edited: the file of the name, and the files of routes whose sub-routes go.
  std::map<std::string, pugi::xml_document> docs;
  std::map<std::string, bool> changed;
  // A file that holds routes but could not be read now (an open or read error) may bring the
  // route back at the next start: the request fails instead. A missing, malformed or refused file
  // gives no route at a start either.
  unreadable = unreadable && !temporary;
  auto load = [&](const std::string& f) -> pugi::xml_node {
    if (temporary || f.empty()) return {};
    auto it = docs.find(f);
    if (it == docs.end()) {
      it = docs.emplace(std::piecewise_construct, std::forward_as_tuple(f), std::tuple<>()).first;
      RouteFileLoad r = LoadRouteFile(it->second, f);
      if (!r) {
        unreadable = unreadable || r.status == RouteFileStatus::Unreadable;
        docs.erase(it);
        return {};
      }
    }
    return it->second.child("MvConfig").child("RemoteConnections");
  };

  // The file is saved first and the live list follows only a save that worked: a failed save
  // leaves the route as it was, live and in its file.
  uint32_t result = ADSERR_DEVICE_ERROR;
  CAmsTcpSocket* found = nullptr;
  CAmsTcpSocket* subOwner = nullptr;
  CAmsNetId subKey;
  {
    std::lock_guard<CRouteTable> lk(m_routeTable);
    // The route of the name, or else the route that holds a sub-route of that name (whose
    // element is edited on the way).
    m_routeTable.FindIf([&](CAmsTcpSocket* c) {
      bool match = c->GetTransportKind() == wanted;
      if (match && !name.empty()) match = SameText(c->GetRouteName().c_str(), name);
      if (match && name.empty())
        match = SameText(c->GetAddressText().c_str(), address) &&
                SameText(c->GetTopicString().c_str(), topic);
      if (match) {
        found = c;
        return true;
      }
      auto& subs = c->SubRoutes();
      for (auto it = subs.begin(); it != subs.end(); ++it) {
        if (!SameText(it->second.name.c_str(), original)) continue;
        subOwner = c;
        subKey = it->first;
        if (c->GetTransportKind() == MV_ADDROUTE_TRANSPORT_TCP) {
          // The sub-route is kept in the file of its route.
          std::string routeName = c->GetRouteName(), a, t, routeFile, m;
          std::string target = file;
          if (target.empty() && EvalRouteName(routeName, a, t, routeFile, m)) target = routeFile;
          if (pugi::xml_node rc = load(target)) {
            pugi::xml_node route = CRouteFileSet::FindElement(rc, "", c->GetRouteName(), {}, {});
            for (pugi::xml_node sub : route.children("SubRoute")) {
              if (!SameText(sub.child("Name").text().as_string(), original)) continue;
              if (disable) {
                if (!sub.attribute("Disabled")) sub.append_attribute("Disabled");
                sub.attribute("Disabled").set_value("true");
              } else {
                route.remove_child(sub);
              }
              changed[target] = true;
              break;
            }
          }
        }
        break;
      }
      return subOwner != nullptr;
    });
    if (found) {
      if (pugi::xml_node rc = load(file)) {
        if (pugi::xml_node e = CRouteFileSet::FindElement(rc, mode, name, address, topic)) {
          if (disable) {
            if (!e.attribute("Disabled")) e.append_attribute("Disabled");
            e.attribute("Disabled").set_value("true");
          } else {
            rc.remove_child(e);
          }
          changed[file] = true;
        }
      }
    }
    bool saved = !unreadable;
    for (auto& [f, on] : changed)
      if (saved && on && !SaveRouteDocument(docs[f], f)) saved = false;
    if (!saved) {
      ReportLog(nullptr, 0, 3, 18, "Route '%s' not %s: failed to save the route file.",
                original.c_str(), disable ? "disabled" : "deleted");
      return ADSERR_DEVICE_ERROR;
    }
    if (found) {
      // Out of the list under the same hold of the lock that found it: a stop that takes the
      // list from here on no longer sees the connection, and its reference is this operation's.
      DetachRoute(found);
      result = 0;
    } else if (subOwner) {
      auto& subs = subOwner->SubRoutes();
      auto it = subs.find(subKey);
      if (it != subs.end() && UnRegisterConnection(it->first, false) != 0) {
        subs.erase(it);
        result = 0;
      }
    }
  }
  // The close path of the removed connection may call back into the owner.
  fileLock.unlock();
  if (found) CloseDetachedRoute(found);
  return result;
}

// ---- sub-routes ----

uint32_t CTcpSocketOwner::AddSubRoute(const AmsNetId_& routeId, const AmsNetId_& subRoute,
                                      const char* name, bool persist) {
  uint32_t rc = MV_ROUTE_ERR_NOT_FOUND;
  {
    // Found and extended under one hold of the lock: a route that a stop or a delete takes out
    // meanwhile gets no sub-route registered for its closing port.
    std::lock_guard<CRouteTable> lk(m_routeTable);
    if (CAmsTcpSocket* c = m_routeTable.FindByNetId(routeId)) rc = AddSubRoute(c, name, subRoute);
  }
  if (rc != 0 || !persist) return rc;

  std::lock_guard<CRouteFileSet> fileLock(m_routeFiles);
  std::string path = GetStaticRoutesPath(false);
  pugi::xml_document doc;
  if (path.empty() || !LoadRouteFile(doc, path)) return 0;
  std::string routeText = AmsNetIdToString(routeId);
  std::string subName = name ? name : "";
  pugi::xml_node route;
  for (pugi::xml_node e : doc.child("MvConfig").child("RemoteConnections").children("Route"))
    if (SameText(e.child("NetId").text().as_string(), routeText)) {
      route = e;
      break;
    }
  if (!route) return 0;
  for (pugi::xml_node sub : route.children("SubRoute"))
    if (SameText(sub.child("Name").text().as_string(), subName)) {
      route.remove_child(sub);
      break;
    }
  pugi::xml_node sub = route.append_child("SubRoute");
  sub.append_child("Name").text().set(subName.c_str());
  sub.append_child("NetId").text().set(AmsNetIdToString(subRoute).c_str());
  return SaveRouteDocument(doc, path) ? 0 : ADSERR_DEVICE_ERROR;
}
