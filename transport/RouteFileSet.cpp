// The route files of the connection owner: listing, bounded loading, resolving route names, and
// writing Route elements from add-route records (see RouteFileSet.h).
#include "transport/RouteFileSet.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "ams/defs/AdsDef.h"
#include "platform/OsUserSysCall.h"
#include "transport/connection/AmsNetIdText.h"
#include "transport/routes/RouteFileEdit.h"

namespace {
// Both sides must be non-null. pugixml's as_string() ensures that for the callers here, as it
// gives "" for a missing element.
bool SameText(const char* a, const std::string& b) { return strcasecmp(a, b.c_str()) == 0; }

// These spellings double as the XML tag names that FindElement searches for, and pugixml matches
// tags by exact case. The list in CTcpSocketOwner::AddConnectionFile has to agree with it: a mode
// known only here would resolve, but its elements would not be read as routes.
const char* const kModes[] = {"Mqtt", "Json", "EtherCAT"};
}  // namespace

// A non-empty name decides alone, and address and topic are then ignored. Without a name both of
// them must match, and a missing child counts as "", so an element without a Topic matches only an
// empty topic.
bool CRouteFileSet::ElementMatches(pugi::xml_node e, const std::string& name,
                                   const std::string& address, const std::string& topic) {
  if (!name.empty()) return SameText(e.child("Name").text().as_string(), name);
  return SameText(e.child("Address").text().as_string(), address) &&
         SameText(e.child("Topic").text().as_string(), topic);
}

// A null remoteConnections has no children, so a document without that section gives the empty
// node and callers need no check of their own.
pugi::xml_node CRouteFileSet::FindElement(pugi::xml_node rc, const std::string& mode,
                                          const std::string& name, const std::string& address,
                                          const std::string& topic) {
  const char* tag = mode.empty() ? "Route" : mode.c_str();
  for (pugi::xml_node e : rc.children(tag))
    if (ElementMatches(e, name, address, topic)) return e;
  return {};
}

// ---- the files ----

bool CRouteFileSet::List(std::vector<std::string>& files, bool* unreadable) {
  std::string dir = m_host.GetStaticRoutesPath(true);
  if (dir.empty()) return false;
  if (dir.back() != '/') dir += '/';
  // Listed without a look at whether it exists; a missing file shows up in the status of Load. It
  // comes first, so Resolve prefers it over the Routes folder, whose files follow in the order
  // readdir gives them.
  files.push_back(dir + "StaticRoutes.xml");
  std::string folder = dir + "Routes/";
  if (DIR* d = OsSys::opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // The length test has to come first: for a name shorter than four characters, size() - 4
      // would wrap round and compare would throw. The match is by exact case, so "a.XML" is passed
      // over.
      if (n.size() < 4 || n.compare(n.size() - 4, 4, ".xml") != 0) continue;
      struct stat st;
      if (OsSys::stat((folder + n).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      files.push_back(folder + n);
    }
    closedir(d);
  } else if (unreadable && errno != ENOENT) {
    *unreadable = true;
  }
  return true;
}

RouteFileLoad CRouteFileSet::Load(pugi::xml_document& doc, const std::string& path) {
  RouteFileLoad r = LoadRouteDocument(doc, path);
  // The other failures are told by the returned status alone, and the caller decides what they
  // mean.
  if (r.status == RouteFileStatus::TooLarge || r.status == RouteFileStatus::TooDeep)
    m_host.ReportRouteFileRefused(path, r.status);
  return r;
}

// ---- resolving names ----

bool CRouteFileSet::Resolve(std::string& name, std::string& address, std::string& topic,
                            std::string& file, std::string& mode, bool* unreadable) {
  // The outputs are cleared before the first return, so nothing from an earlier call survives.
  // True means only that the name is well formed: whether a file holds it shows in `file`, which
  // stays empty when none does.
  if (unreadable) *unreadable = false;
  file.clear();
  mode.clear();
  address.clear();
  topic.clear();
  if (name.empty()) return false;
  size_t colon = name.find(':');
  if (colon != std::string::npos) {
    std::string first = name.substr(0, colon);
    std::string rest = name.substr(colon + 1);
    // The table's spelling is stored, not the caller's: "mqtt:x" gives mode "Mqtt", which
    // FindElement can use as a tag.
    for (const char* m : kModes)
      if (SameText(m, first)) mode = m;
    if (mode.empty()) return false;
    // Only the first colon of the rest splits, so a topic may contain more of them:
    // "mqtt:broker:a:b" gives address "broker" and topic "a:b".
    size_t second = rest.find(':');
    if (second == std::string::npos) {
      name = rest;
    } else {
      address = rest.substr(0, second);
      topic = rest.substr(second + 1);
      if (address.empty() || topic.empty()) return false;
      // An empty name makes ElementMatches compare address and topic instead.
      name.clear();
    }
  }
  std::vector<std::string> files;
  if (!List(files, unreadable)) return true;
  for (const std::string& f : files) {
    pugi::xml_document doc;
    RouteFileLoad r = Load(doc, f);
    // A file that fails to load does not end the search, as a later one may hold the name.
    if (!r) {
      if (unreadable && r.status == RouteFileStatus::Unreadable) *unreadable = true;
      continue;
    }
    pugi::xml_node rc = doc.child("MvConfig").child("RemoteConnections");
    if (FindElement(rc, mode, name, address, topic)) {
      file = f;
      break;
    }
  }
  return true;
}

// ---- writing ----

bool CRouteFileSet::WriteRoute(const AddRemoteRecord& r, pugi::xml_document& doc,
                               pugi::xml_node& route, const std::string& name,
                               const std::string& address) {
  pugi::xml_node rc = doc.child("MvConfig").child("RemoteConnections");
  if (!rc) return false;
  std::string netId = AmsNetIdToString(r.netId);
  // Without memory pugixml's XPath throws and its nodes come back empty: the document is then
  // not saved, and the add fails.
  // Routes of the same NetId are replaced: they go only once the new route is complete.
  std::vector<pugi::xml_node> replaced;
  try {
    pugi::xpath_variable_set vars;
    if (!vars.set("id", netId.c_str())) return false;
    // Collected before the new element exists, since it carries the same NetId and the query would
    // find it too. Mode elements such as Mqtt are not searched.
    for (const char* query : {"Route[NetId=string($id)]", "Route/SubRoute[NetId=string($id)]"}) {
      pugi::xpath_node_set found = rc.select_nodes(pugi::xpath_query(query, &vars));
      for (const pugi::xpath_node& n : found) replaced.push_back(n.node());
    }
  } catch (const std::exception&) {
    return false;
  }
  route = InsertRouteElement(rc);
  if (!route) return false;
  bool ok = true;
  // ok stays false after the first failure, so the calls below need no checks of their own and one
  // test at the end decides.
  auto text = [&](const char* tag, const char* value) {
    pugi::xml_node n = route.append_child(tag);
    ok = ok && n && n.text().set(value);
  };
  auto number = [&](const char* tag, uint32_t value) {
    pugi::xml_node n = route.append_child(tag);
    ok = ok && n && n.text().set(value);
  };
  text("Name", name.empty() ? r.name.c_str() : name.c_str());
  text("Address", address.empty() ? r.address.c_str() : address.c_str());
  text("NetId", netId.c_str());
  text("Type", AmsTransportName(r.transport));
  if (r.flags & MV_ADDROUTE_UNIDIRECTIONAL)
    ok = ok && route.append_attribute("Unidirectional").set_value("true");
  // A zero is left out, which AddRouteInternal reads back as 0 for Timeout and MaxFragment alike.
  if (r.timeout != 0) number("Timeout", r.timeout);
  if (r.maxFragment != 0) number("MaxFragment", r.maxFragment);
  uint32_t flags = r.flags & ~MV_ADDROUTE_SECTION_BITS;
  if (flags != 0) number("Flags", flags);
  // The half-built element is taken out again, and route is emptied so that the caller keeps no
  // handle to a removed node.
  if (!ok) {
    rc.remove_child(route);
    route = pugi::xml_node();
    return false;
  }
  for (pugi::xml_node n : replaced) n.parent().remove_child(n);
  return true;
}

uint32_t CRouteFileSet::AddToStaticRoutes(const AddRemoteRecord& r) {
  // Held from load to save, so that no other thread's edit of the file is lost in between. As the
  // lock is recursive, a caller that already holds the set may call this.
  std::lock_guard<std::recursive_mutex> fileLock(m_editLock);
  std::string path = m_host.GetStaticRoutesPath(false);
  pugi::xml_document doc;
  // Every load failure ends here with the same code, a refused or malformed file included, and
  // nothing is saved over it.
  if (path.empty() || !Load(doc, path)) return MV_ROUTE_ERR_NOT_FOUND;
  pugi::xml_node route;
  if (!WriteRoute(r, doc, route, {}, {})) return ADSERR_DEVICE_INVALIDDATA;
  return SaveRouteDocument(doc, path) ? 0 : MV_ROUTE_ERR_VERIFY;
}

// Goes through all Route elements, not just the first match. `keep` lets a route just written
// under the same name survive, and mode elements are not touched.
bool CRouteFileSet::RemoveRouteElement(pugi::xml_document& doc, const std::string& name,
                                       pugi::xml_node keep) {
  bool removed = false;
  pugi::xml_node rc = doc.child("MvConfig").child("RemoteConnections");
  for (pugi::xml_node e = rc.child("Route"); e;) {
    // Fetched before the removal, which destroys e and its links to its siblings.
    pugi::xml_node next = e.next_sibling("Route");
    if (e != keep && strcasecmp(e.child("Name").text().as_string(), name.c_str()) == 0) {
      rc.remove_child(e);
      removed = true;
    }
    e = next;
  }
  return removed;
}
