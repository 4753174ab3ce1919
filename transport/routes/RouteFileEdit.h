// Helpers of the route-file editing: the one form in which route files are written (tab
// indentation, XML declaration, control characters left out, mode 0600, replaced atomically and
// flushed to disk), file names made from peer data, the file of a route that has one of its own,
// the position of a new Route element and the Psk element of TCP and MQTT routes.
#pragma once

#include <pugixml.hpp>
#include <string>

// Route-operation results beyond the common ADS ones.
constexpr uint32_t MV_ROUTE_ERR_NOT_FOUND = 1804;
constexpr uint32_t MV_ROUTE_ERR_EXISTS = 1807;
constexpr uint32_t MV_ROUTE_ERR_NO_MORE = 1814;
constexpr uint32_t MV_ROUTE_ERR_VERIFY = 1796;
constexpr uint32_t MV_ROUTE_ERR_NOT_READY = 1799;

// The name reduced to letters, digits, '.', '_' and '-'; empty when nothing usable is left
// (a name of dots alone counts as nothing).
std::string SafeRouteFileName(const std::string& name);

// Writes the document to path in the route-file form; false when it cannot be written (the old
// file is then unchanged).
[[nodiscard]] bool SaveRouteDocument(const pugi::xml_document& doc, const std::string& path);

// Where a new Route goes in RemoteConnections: before the first Server, else before the first
// Mqtt, else before the first Json, else at the end.
pugi::xml_node InsertRouteElement(pugi::xml_node remoteConnections);

// The name of an AMS transport in route files: 1 "TCP_IP", 14 "MQTT", else "".
const char* AmsTransportName(uint32_t transport);

// Creates a directory (mode 0700 when new); true when it exists afterwards.
[[nodiscard]] bool EnsureRouteDirectory(const std::string& path);

// The file of a route that goes into a file of its own: <dir>/Routes/<name>.xml, the Routes
// folder created when missing. Empty without a directory or a name, or when the folder cannot
// be made. The name must already be a safe file name (SafeRouteFileName).
std::string OwnRouteFilePath(std::string dir, const std::string& name);

struct AddRemoteTls;
// Appends the Psk element of a pre-shared-key route to parent: the Identity, then the password
// as Pwd (marked IdentityCaseSensitive when the identity compares case-sensitively) or, without
// one, the Key in hex.
void AppendRoutePsk(pugi::xml_node parent, const AddRemoteTls& tls);
