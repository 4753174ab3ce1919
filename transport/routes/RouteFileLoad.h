// The one bounded reader of route files: a file is read only up to a size that no route file
// needs, and a parsed document whose elements nest deeper than any route file does is refused,
// so that no reader or writer of route files does work out of proportion to what it was given
// (the indented form of a saved file grows with the nesting depth of every element).
#pragma once

#include <cstddef>
#include <pugixml.hpp>
#include <string>

#include "ams/registry/MvXmlDepth.h"

// The largest route file read, in bytes.
constexpr size_t kRouteFileMaxSize = 8u << 20;
// The deepest element nesting of a route file read (MvConfig counts 1; the routes' own elements
// reach 6).
constexpr unsigned kRouteFileMaxDepth = 32;

enum class RouteFileStatus {
  Loaded,
  Missing,     // no file at that path
  Unreadable,  // not a regular file, or it cannot be opened or read
  Malformed,   // not XML
  TooLarge,    // larger than kRouteFileMaxSize
  TooDeep,     // elements nested deeper than kRouteFileMaxDepth
};

struct RouteFileLoad {
  RouteFileStatus status = RouteFileStatus::Missing;
  pugi::xml_parse_result parse;  // the parser's result when the file was parsed
  explicit operator bool() const { return status == RouteFileStatus::Loaded; }
};

// Reads the route file at path into doc with pugixml's default options; doc is empty unless the
// result is Loaded.
RouteFileLoad LoadRouteDocument(pugi::xml_document& doc, const std::string& path);
