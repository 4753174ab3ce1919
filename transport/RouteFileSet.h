// The route files of the connection owner and the steps that load, search, edit and save them:
// StaticRoutes.xml and the files of the Routes folder beside it, each read within the route-file
// bounds; a route name (plain, or "Mode:name" / "Mode:address:topic" of an MQTT route) resolved to
// the file and element that hold it; a Route element written from an add-route record. The
// folder comes from the owner through IRouteFileHost, which also takes the reports.
//
// Lock: the file-edit lock (recursive) serialises load-edit-save of the route files between the
// threads that change routes (ADS requests, UDP discovery, TLS sessions); the set itself is the
// lockable (std::lock_guard<CRouteFileSet>). It is taken before the route-list lock, never while
// that is held.
#pragma once

#include <mutex>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "transport/routes/AdsSysAddRemote.h"
#include "transport/routes/RouteFileLoad.h"

// What the route files need of the connection owner.
class IRouteFileHost {
 public:
  // The folder of the route files (directoryOnly), or the path of StaticRoutes.xml; empty when
  // there is none.
  virtual std::string GetStaticRoutesPath(bool directoryOnly) = 0;
  // A route file at path is refused for its size or depth (status TooLarge or TooDeep).
  virtual void ReportRouteFileRefused(const std::string& path, RouteFileStatus status) = 0;

 protected:
  ~IRouteFileHost() = default;
};

class CRouteFileSet {
 public:
  explicit CRouteFileSet(IRouteFileHost& host) : m_host(host) {}

  void lock() { m_editLock.lock(); }
  void unlock() { m_editLock.unlock(); }
  bool try_lock() { return m_editLock.try_lock(); }

  // The folder of the route files (directoryOnly), or the path of StaticRoutes.xml; empty when
  // there is none.
  std::string StaticRoutesPath(bool directoryOnly) {
    return m_host.GetStaticRoutesPath(directoryOnly);
  }
  // The route files: StaticRoutes.xml and the files of the Routes folder. With `unreadable`, it
  // is set when the folder is there but could not be listed. False without a folder.
  bool List(std::vector<std::string>& files, bool* unreadable = nullptr);
  // Reads a route file within the route-file bounds; a file refused for its size or depth is
  // reported and left as it is.
  RouteFileLoad Load(pugi::xml_document& doc, const std::string& path);
  // Resolves a route name to the route file that holds it; mode is "", "Mqtt", "Json" or
  // "EtherCAT". False for an empty or invalid name. With `unreadable`, it is set when a route file
  // could not be read (an open or read error), so that the name may lie in it.
  bool Resolve(std::string& name, std::string& address, std::string& topic, std::string& file,
               std::string& mode, bool* unreadable = nullptr);
  // Appends a Route element for record to StaticRoutes.xml: 0, 1804 no file, 1798 not built,
  // 1796 not saved.
  uint32_t AddToStaticRoutes(const AddRemoteRecord& record);

  // ---- steps on a loaded document ----
  // Whether element (a Route or a mode element) matches the resolved name.
  static bool ElementMatches(pugi::xml_node element, const std::string& name,
                             const std::string& address, const std::string& topic);
  // The first element of mode ("" for Route) in RemoteConnections that matches, or none.
  static pugi::xml_node FindElement(pugi::xml_node remoteConnections, const std::string& mode,
                                    const std::string& name, const std::string& address,
                                    const std::string& topic);
  // Removes the Route elements called `name` (ignoring case) but `keep`; true when one went.
  static bool RemoveRouteElement(pugi::xml_document& doc, const std::string& name,
                                 pugi::xml_node keep);
  // Writes a Route element for record into RemoteConnections (name and address, when given, in
  // place of the record's), replacing the routes and sub-routes of the same NetId once it is
  // complete; false, with the document unchanged, when it cannot be built.
  static bool WriteRoute(const AddRemoteRecord& record, pugi::xml_document& doc,
                         pugi::xml_node& route, const std::string& name,
                         const std::string& address);

 private:
  IRouteFileHost& m_host;
  std::recursive_mutex m_editLock;
};
