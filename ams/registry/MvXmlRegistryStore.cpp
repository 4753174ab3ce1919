// Persistence of the registry between processes: change recording, the lock file, saving with a
// merge of the own changes into the latest file content, atomic replacement of the file through
// the ".tmp" companion, and reloading when another process wrote the file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "ams/registry/MvRegistryTrace.h"
#include "ams/registry/MvXmlRegistry.h"
#include "platform/OsUserClock.h"
#include "platform/OsUserFault.h"
#include "platform/OsUserSysCall.h"

namespace {

constexpr uint64_t kWindowNs = 100ull * 1000 * 1000;

struct Lock {
  explicit Lock(CMvXmlRegistry* r) : r(r) { r->Enter(); }
  ~Lock() { r->Leave(); }
  CMvXmlRegistry* r;
};

struct StringWriter : pugi::xml_writer {
  std::string text;
  void write(const void* data, size_t size) override {
    text.append(static_cast<const char*>(data), size);
  }
};

// Writes `text` into `path` (created or truncated); with `sync` the data reach the disk first.
bool WriteFile(const char* path, const std::string& text, bool sync) {
  int fd = OsSys::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = OsUserWriteAll(fd, text.data(), text.size()) && (!sync || OsUserSyncFile(fd) == 0);
  if (OsSys::close(fd) != 0) ok = false;
  return ok;
}

bool Missing(const char* path) {
  struct stat st;
  return OsSys::stat(path, &st) != 0 && errno == ENOENT;
}

bool SameTree(pugi::xml_node a, pugi::xml_node b) {
  if (a.type() != b.type() || strcmp(a.name(), b.name()) != 0 || strcmp(a.value(), b.value()) != 0)
    return false;
  pugi::xml_attribute x = a.first_attribute(), y = b.first_attribute();
  for (; x && y; x = x.next_attribute(), y = y.next_attribute())
    if (strcmp(x.name(), y.name()) != 0 || strcmp(x.value(), y.value()) != 0) return false;
  if (x || y) return false;
  pugi::xml_node c = a.first_child(), d = b.first_child();
  for (; c && d; c = c.next_sibling(), d = d.next_sibling())
    if (!SameTree(c, d)) return false;
  return !c && !d;
}

pugi::xml_node FindValue(pugi::xml_node key, const char* name) {
  for (pugi::xml_node v = key.child("Value"); v; v = v.next_sibling("Value")) {
    pugi::xml_attribute n = v.attribute("Name");
    if (n && MvRegNameEquals(n.value(), name)) return v;
  }
  return pugi::xml_node();
}

}  // namespace

// The system's clock (the test clock while a test runs one), in nanoseconds.
uint64_t CMvXmlRegistry::NowNs() { return OsUserClockMs() * 1000000ull; }

bool CMvXmlRegistry::IsDirty() {
  Lock lock(this);
  return dirty_;
}

void CMvXmlRegistry::RecordKeyChange(const std::string& path) {
  if (!path.empty()) changedKeys_.insert(path);
  dirty_ = true;
}

void CMvXmlRegistry::RecordValueChange(const std::string& path, const char* name) {
  if (!path.empty() && name) changedValues_.emplace(path, name);
  dirty_ = true;
}

void CMvXmlRegistry::RecordClearedKey(const std::string& path) {
  clearedKeys_.insert(path);
  dirty_ = true;
}

void CMvXmlRegistry::AutoSave() {
  // A save that fails leaves the registry dirty: the next change or flush tries again.
  if (dirty_ && writeAccess_ && NowNs() - lastSave_ >= kWindowNs) (void)Save(false);
}

void CMvXmlRegistry::CheckFresh(bool throttled) {
  uint64_t now = NowNs();
  if (throttled && now - lastCheck_ < kWindowNs) return;
  lastCheck_ = now;
  FileStamp s = TakeStamp();
  if (s.valid && !(s == stamp_))
    Reload();
  else if (!s.valid)
    stamp_ = s;
}

CMvXmlRegistry::FileStamp CMvXmlRegistry::TakeStamp() const {
  FileStamp s;
  struct stat st;
  if (OsSys::stat(paths_.RegFile, &st) == 0) {
    s.time = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000ll + st.st_mtim.tv_nsec;
    s.size = static_cast<int64_t>(st.st_size);
    s.valid = true;
  }
  return s;
}

int CMvXmlRegistry::LockFile(bool exclusive, bool& refused) {
  refused = false;
  // Read-only is enough for flock; the file is not world-writable.
  int fd = OsSys::open(lockFile_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    MvRegistryTrace("Failed to open the Morvane registry lock file\n");
    return -1;
  }
  if (!exclusive) {
    while (flock(fd, LOCK_SH) != 0) {
      if (errno != EINTR) {
        MvRegistryTrace("Failed to lock the Morvane registry file\n");
        break;
      }
    }
    return fd;
  }
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      MvRegistryTrace("Failed to lock the Morvane registry file\n");
      return fd;
    }
    usleep(20 * 1000);
  }
  OsSys::close(fd);
  refused = true;
  return -1;
}

void CMvXmlRegistry::UnlockFile(int fd) {
  if (fd < 0) return;
  flock(fd, LOCK_UN);
  OsSys::close(fd);
}

bool CMvXmlRegistry::WriteDocument(pugi::xml_document& doc, bool sync) {
  StringWriter w;
  doc.save(w, "\t", pugi::format_indent | pugi::format_skip_control_chars, pugi::encoding_utf8);
  // A file that the next start would refuse to read is not written; the changes stay pending.
  if (w.text.size() > kMvRegFileMaxSize) {
    MvRegistryTrace("Failed to write the Morvane registry file (larger than %zu bytes)\n",
                    kMvRegFileMaxSize);
    return false;
  }
  bool ok = false;
  int err = 0;
  if (WriteFile(tmpFile_.c_str(), w.text, sync)) {
    if (OsSys::rename(tmpFile_.c_str(), paths_.RegFile) == 0 && Missing(tmpFile_.c_str())) {
      if (sync) {
        std::string dir = paths_.RegFile;
        size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : dir.substr(0, slash == 0 ? 1 : slash);
        int dfd = OsSys::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
          // The file is in place; a directory that takes no fsync (some file systems refuse one)
          // leaves the new name to the system's next write-back.
          (void)OsSys::fsync(dfd);
          OsSys::close(dfd);
        }
      }
      ok = true;
    }
  }
  if (!ok) {
    err = errno;
    // A copy that did not become the file is of no use to the next save.
    OsSys::unlink(tmpFile_.c_str());
  }
  if (!ok && Missing(paths_.RegFile)) {
    ok = WriteFile(paths_.RegFile, w.text, sync);
    if (!ok) err = errno;
  }
  // The file keeps its last content; the changes stay pending for the next save.
  if (!ok) MvRegistryTrace("Failed to write the Morvane registry file (%s)\n", strerror(err));
  return ok;
}

bool CMvXmlRegistry::Merge(pugi::xml_document& f) {
  for (const std::string& p : clearedKeys_) {
    pugi::xml_node k = ResolvePath(f, p, false, nullptr);
    if (!k) continue;
    while (pugi::xml_node c = k.child("Key")) k.remove_child(c);
    while (pugi::xml_node c = k.child("Value")) k.remove_child(c);
  }
  for (const std::string& p : changedKeys_) {
    if (!ResolvePath(doc_, p, false, nullptr)) {
      pugi::xml_node k = ResolvePath(f, p, false, nullptr);
      if (k && k != Root(f)) k.parent().remove_child(k);
    } else if (!ResolvePath(f, p, true, nullptr)) {
      return false;
    }
  }
  for (const auto& [p, name] : changedValues_) {
    pugi::xml_node ok = ResolvePath(doc_, p, false, nullptr);
    pugi::xml_node ov = ok ? FindValue(ok, name.c_str()) : pugi::xml_node();
    pugi::xml_node fk = ResolvePath(f, p, static_cast<bool>(ov), nullptr);
    if (!fk) continue;
    pugi::xml_node old = FindValue(fk, name.c_str());
    if (ov) {
      pugi::xml_node firstKey = fk.child("Key");
      pugi::xml_node copy = old        ? fk.insert_copy_before(ov, old)
                            : firstKey ? fk.insert_copy_before(ov, firstKey)
                                       : fk.append_copy(ov);
      // pugixml leaves a text it had no memory for empty in a copy: a copy that differs from
      // its original fails the save, and the change stays pending.
      if (!copy || !SameTree(copy, ov)) {
        if (copy) fk.remove_child(copy);
        return false;
      }
    }
    if (old) fk.remove_child(old);
  }
  return true;
}

bool CMvXmlRegistry::Save(bool sync) {
  Lock lock(this);
  if (!writeAccess_) return false;
  lastSave_ = NowNs();
  bool refused = false;
  int fd = LockFile(true, refused);
  if (refused) return false;
  bool ok = false;
  // "Missing" is decided by the file system, not by the parser: an existing file that cannot
  // be read is never overwritten with this process's document alone.
  if (Missing(paths_.RegFile)) {
    ok = WriteDocument(doc_, sync);
  } else {
    pugi::xml_document f;
    if (MvRegLoadFile(f, paths_.RegFile) && Root(f)) {
      if (changedKeys_.empty() && changedValues_.empty() && clearedKeys_.empty()) {
        ok = WriteDocument(doc_, sync);
      } else if (Merge(f)) {
        ok = WriteDocument(f, sync);
        if (ok) {
          doc_ = std::move(f);
          BindRoots();
        }
      } else {
        MvRegistryTrace("Failed to merge the changes into the Morvane registry file\n");
      }
    } else {
      MvRegistryTrace("Skipped a registry save, the file could not be read\n");
    }
  }
  if (ok) {
    changedKeys_.clear();
    changedValues_.clear();
    clearedKeys_.clear();
    dirty_ = false;
    stamp_ = TakeStamp();
    lastCheck_ = NowNs();
  }
  UnlockFile(fd);
  return ok;
}

bool CMvXmlRegistry::Reload() {
  bool refused = false;
  int fd = LockFile(false, refused);
  FileStamp a = TakeStamp();
  pugi::xml_document f;
  MvRegFileLoad r = MvRegLoadFile(f, paths_.RegFile);
  FileStamp b = TakeStamp();
  UnlockFile(fd);
  bool stable = a.valid && a == b;
  if (r && HasHklm(f)) {
    bool empty = changedKeys_.empty() && changedValues_.empty() && clearedKeys_.empty();
    if (empty && dirty_) return false;
    if (!empty && !Merge(f)) return false;
    doc_ = std::move(f);
    if (stable) stamp_ = b;
    BindRoots();
    return true;
  }
  if (stable) stamp_ = b;
  MvRegistryTrace("Failed to read the changed Morvane registry file\n");
  return false;
}
