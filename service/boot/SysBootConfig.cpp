// The cached boot configuration document (see SysBootConfig.h).
#include "service/boot/SysBootConfig.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "ams/routerlink/DrvControl.h"
#include "service/base/StrSprintf.h"
#include "service/base/SysEventSink.h"
#include "service/boot/SysXmlValues.h"
#include "sysutil/regpath/MorvRegHelpers.h"
#include "sysutil/regpath/MorvRegSystemKey.h"

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kStateRun = 5;
constexpr uint16_t kEventError = 1;
constexpr uint16_t kEventWarning = 2;

// The number n of a key "Init<n>\...", 0 when the key is missing or does not start with "Init".
int KeyNumber(pugi::xml_node cmd) {
  int n = 0;
  // sscanf counts the number as converted before it looks at the backslash, so "Init7" without one
  // also gives 7.
  if (sscanf(cmd.child("key").text().get(), "Init%d\\", &n) != 1) return 0;
  return n;
}

}  // namespace

fs::path CSysBootConfig::GetXmlConfigPath(uint16_t state) {
  std::string dir;
  if (state == kStateRun) {
    if (!MorvReg::ReadRegPath(dir, eMorvRegBootPath, false)) return {};
    // The file name is appended without a separator, so the configured directory has to end in
    // one.
    return fs::path(dir + "CurrentConfig.xml");
  }
  if (!MorvReg::ReadRegPath(dir, eMorvRegTargetPath, false)) return {};
  fs::path folder(dir + "DefaultConfig/");
  std::error_code ec;
  // Any kind of entry counts, a dangling link included.
  if (fs::symlink_status(dir + "DefaultConfig", ec).type() != fs::file_type::not_found && !ec)
    return folder;
  return fs::path(dir + "DefaultConfig.xml");
}

// Only an element counts: a document that holds nothing but a declaration or comments is treated
// as not loaded.
bool CSysBootConfig::HasElement() const {
  for (pugi::xml_node n = m_doc.first_child(); n; n = n.next_sibling())
    if (n.type() == pugi::node_element) return true;
  return false;
}

void CSysBootConfig::Report(uint16_t type, uint32_t id, const char* text) {
  if (m_events) m_events->LogEvent(type, id, text, nullptr, nullptr);
}

int CSysBootConfig::LoadCurrentConfig(uint16_t state, int unused, int log) {
  fs::path path = GetXmlConfigPath(state);
  // A cached document is kept whatever state it was loaded for, so a change of state takes effect
  // only after Reset().
  if (HasElement()) return 0;
  int rc = XmlDocLoadAndValidate(path, m_doc, unused, log);
  if (rc < 0) {
    // A folder load can fail after earlier files were already merged; the reset keeps such a
    // partial document from being taken for a cached one later.
    m_doc.reset();
    return rc;
  }
  return 0;
}

int CSysBootConfig::XmlDocLoadAndValidate(const fs::path& path, pugi::xml_document& doc, int,
                                          int log) {
  auto parseError = [&](const fs::path& file, const pugi::xml_parse_result& r) {
    if (!log) return;
    std::string text;
    str_sprintf(text, "Error while parsing XML-File %s at Offset %d:\n%s", file.c_str(),
                static_cast<int>(r.offset), r.description());
    Report(kEventError, 5, text.c_str());
  };

  if (path.empty()) return kBootConfigLoadFailed;
  // A path ending in "/" has no file name part, which is how GetXmlConfigPath marks a folder.
  if (path.has_filename()) {
    pugi::xml_parse_result r = doc.load_file(path.c_str());
    if (r) return 0;
    parseError(path, r);
    return kBootConfigLoadFailed;
  }

  // A folder: its regular files (links followed) in the order of their names, so the merge does
  // not depend on the file system's directory order.
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(path, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // An entry whose type cannot be read is skipped like a subfolder; only an error of the
    // iteration itself fails the load.
    if (it->is_regular_file(sec)) files.push_back(it->path());
  }
  if (ec) {
    if (log) {
      std::string text;
      str_sprintf(text, "Error: exception occured while iterating files in %s!", path.c_str());
      Report(kEventError, 43, text.c_str());
    }
    return kBootConfigLoadFailed;
  }
  std::sort(files.begin(), files.end());

  // Stays the result when the folder holds no regular file, so an empty folder is a failed load
  // and not an empty configuration.
  int result = kBootConfigLoadFailed;
  bool first = true;
  for (const fs::path& file : files) {
    // Each file is parsed into a document of its own, so a broken one never mixes with what is
    // merged so far. It still fails the whole load, even when earlier files were good.
    pugi::xml_document scratch;
    pugi::xml_parse_result r = scratch.load_file(file.c_str());
    if (!r) {
      parseError(file, r);
      return kBootConfigLoadFailed;
    }
    if (first) {
      doc.reset(scratch);
      first = false;
    } else {
      MergeInto(doc, scratch, file, log);
    }
    result = 0;
  }
  return result;
}

void CSysBootConfig::MergeInto(pugi::xml_document& doc, const pugi::xml_document& next,
                               const fs::path& file, int log) {
  pugi::xml_node root = doc.child("MvBootProject");
  pugi::xml_node nextRoot = next.child("MvBootProject");

  pugi::xml_node drivers = root.child("Drivers");
  // Entries are added only to a list that the first file already has; the same holds for the init
  // commands below.
  if (drivers) {
    for (pugi::xml_node d : nextRoot.child("Drivers").children()) {
      const char* name = d.child("ServiceName").text().get();
      bool duplicate = false;
      // This list includes the drivers just appended, so a second entry with the same name inside
      // one file is also dropped. A missing "ServiceName" compares as an empty name.
      for (pugi::xml_node have : drivers.children()) {
        if (strcasecmp(have.child("ServiceName").text().get(), name) == 0) {
          duplicate = true;
          break;
        }
      }
      if (duplicate) {
        if (log) {
          std::string text;
          str_sprintf(text, "Warning: %s ignored duplicate service entry %s", file.c_str(), name);
          Report(kEventWarning, 43, text.c_str());
        }
        continue;
      }
      drivers.append_copy(d);
    }
  }

  pugi::xml_node cmds = root.child("InitCmds");
  if (cmds) {
    for (pugi::xml_node c : nextRoot.child("InitCmds").children()) {
      int n = KeyNumber(c);
      pugi::xml_node before;
      for (pugi::xml_node have : cmds.children()) {
        // Stopping at the first higher number keeps equal numbers in file order: with 10, 20 and
        // 30 present, a new 20 goes before 30 and thus behind the old 20. A command without a
        // number counts as 0.
        if (KeyNumber(have) > n) {
          before = have;
          break;
        }
      }
      if (before)
        cmds.insert_copy_before(c, before);
      else
        cmds.append_copy(c);
    }
  }
}

int CSysBootConfig::RouterVerifyMemory(CDrvControl* drv) {
  unsigned long long size = 0;
  if (!MorvRegReadLockedMemSize64(size) || size == 0) {
    if (m_events) m_events->LogEvent(kEventWarning, 44, nullptr, nullptr, nullptr);
    size = kDefaultLockedMemSize;
  }
  // Set before the document is looked at, so the owner has a size even when none is loaded.
  m_lockedMemSize = size;

  pugi::xml_node root = m_doc.child("MvBootProject");
  if (!root) return 0;
  pugi::xml_node sys = root.child("System");
  // The document's value overrides the registry's; a text that is no number gives 0, not the
  // registry size.
  if (pugi::xml_node n = sys.child("LockedMemSize")) m_lockedMemSize = n.text().as_ullong(0);

  if (drv == nullptr) return 0;
  if (pugi::xml_node n = sys.child("LockedMemConfig")) {
    unsigned int count = 0;
    unsigned char* bytes = XmlGetBinData(n.text().get(), count);
    if (bytes && count > 0) {
      unsigned returned = 0;
      // The result of this request is dropped; the caller gets that of the size request below,
      // which is sent in either case.
      drv->IoControl(AMS_ROUTER_LOCKED_MEMORY, bytes, count, nullptr, 0, &returned, nullptr);
    }
    delete[] bytes;
  }
  uint64_t in = m_lockedMemSize, out = 0;
  unsigned returned = 0;
  return static_cast<int>(drv->IoControl(AMS_ROUTER_LOCKED_MEMORY, &in, sizeof(in), &out,
                                         sizeof(out), &returned, nullptr));
}

unsigned int XmlParseRtParams(const pugi::xml_node& doc, unsigned int* values, unsigned int count) {
  if (values == nullptr) return 0;
  // Cleared before the lookup, so a parameter that is missing, has no "Desc" or cannot be read is
  // 0 for the caller.
  for (unsigned int i = 0; i < count; ++i) values[i] = 0;
  pugi::xml_node rt = doc.child("MvBootProject").child("System").child("RtParam");
  if (!rt) return 0;
  unsigned int last = 0;
  for (unsigned int i = 0; i < count; ++i) {
    std::string name = "P" + std::to_string(i);
    pugi::xml_node p = rt.child(name.c_str());
    if (!p || !p.attribute("Desc")) continue;
    unsigned long v = 0;
    if (XmlGet64BitValue(p, v)) {
      values[i] = static_cast<unsigned int>(v);
      // The result covers gaps: with only P0 and P3 readable it is 4, and values[1] and values[2]
      // are 0.
      last = i + 1;
    }
  }
  return last;
}
