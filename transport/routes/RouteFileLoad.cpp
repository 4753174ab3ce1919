// The bounded reader of route files: the file's bytes up to the size bound, then pugixml's parse
// of that buffer, then a walk that refuses a document nested deeper than the depth bound.
#include "transport/routes/RouteFileLoad.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/OsUserSysCall.h"

RouteFileLoad LoadRouteDocument(pugi::xml_document& doc, const std::string& path) {
  RouteFileLoad out;
  doc.reset();
  FILE* f = OsSys::fopen(path.c_str(), "rb");
  if (!f) {
    out.status = errno == ENOENT ? RouteFileStatus::Missing : RouteFileStatus::Unreadable;
    return out;
  }
  std::vector<char> data;
  struct stat st;
  bool ok = OsSys::fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
  out.status = RouteFileStatus::Unreadable;
  if (ok && static_cast<unsigned long long>(st.st_size) > kRouteFileMaxSize) {
    out.status = RouteFileStatus::TooLarge;
    ok = false;
  }
  if (ok) {
    // Read to the end, one byte past the bound at most: a file that grows meanwhile is held to
    // the same bound.
    char buf[65536];
    size_t n;
    while ((n = OsSys::fread(buf, 1, sizeof(buf), f)) > 0) {
      data.insert(data.end(), buf, buf + n);
      if (data.size() > kRouteFileMaxSize) break;
    }
    if (OsSys::ferror(f)) {
      ok = false;
    } else if (data.size() > kRouteFileMaxSize) {
      out.status = RouteFileStatus::TooLarge;
      ok = false;
    }
  }
  (void)OsSys::fclose(f);  // read only: what was read is checked above
  if (!ok) return out;
  out.parse = doc.load_buffer(data.data(), data.size());
  if (!out.parse) {
    out.status = RouteFileStatus::Malformed;
  } else if (!XmlDepthWithin(doc, kRouteFileMaxDepth)) {
    out.status = RouteFileStatus::TooDeep;
  } else {
    out.status = RouteFileStatus::Loaded;
  }
  if (!out) doc.reset();
  return out;
}
