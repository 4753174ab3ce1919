// Key operations of the registry engine: open and create, enumerate, key information, delete
// key and tree, close and flush, and the whole document as text.
#include <cstring>
#include <string>

#include "ams/registry/MvXmlRegistry.h"

namespace {

// Carries out key operations on an in-memory pugixml tree that stands for the registry file. Calls
// that touch the tree run under a Lock; saving takes that lock again, so Enter must be re-entrant.
// Enumeration and key information first let AutoSave write pending changes and CheckFresh load a
// newer file, then resolve the handle to a node. Changing calls check freshness, edit the tree,
// record the changed path and call AutoSave last. Both helpers can replace the whole document, so
// a node obtained before them must not be used after them.
struct Lock {
  explicit Lock(CMvXmlRegistry* r) : r(r) { r->Enter(); }
  ~Lock() { r->Leave(); }
  CMvXmlRegistry* r;
};

// A leading backslash is refused because callers put one of their own between the handle's path
// and subKey; the empty component between the two would end the walk there.
bool BadSubKey(const char* subKey) { return !subKey || !*subKey || *subKey == '\\'; }

// The levels of a key path from its hive on ("HKLM\\A\\B" has 3), counted as far as resolving
// walks it (to the first empty component).
unsigned KeyLevels(const std::string& path) {
  // A doubled separator ends the count: HKLM, A and then an empty component give 2 whatever
  // follows, and a leading separator gives 0.
  unsigned levels = 0;
  for (size_t pos = 0; pos < path.size() && path[pos] != '\\';) {
    ++levels;
    size_t end = path.find('\\', pos);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return levels;
}

bool IsRootHandle(HKEY key) {
  for (HKEY r : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS,
                 HKEY_PERFORMANCE_DATA, HKEY_PERFORMANCE_TEXT, HKEY_PERFORMANCE_NLSTEXT})
    if (key == r) return true;
  return false;
}

// pugixml may deliver its output in several pieces, so write appends; out has to point at a string
// before save is called.
struct StringWriter : pugi::xml_writer {
  std::string* out;
  void write(const void* data, size_t size) override {
    out->append(static_cast<const char*>(data), size);
  }
};

}  // namespace

LONG CMvXmlRegistry::OpenKey(HKEY key, const char* subKey, bool create, HKEY* result,
                             DWORD* disposition) {
  if (!result || BadSubKey(subKey)) return ERROR_INVALID_PARAMETER;
  Lock lock(this);
  CheckFresh(true);
  uintptr_t handle = 0;
  // The handle is obtained before the tree is touched, so a failure here cannot leave a new key
  // behind.
  LONG rc = NextHandle(handle);
  if (rc != ERROR_SUCCESS) return rc;
  pugi::xml_node base;
  std::string path;
  rc = ResolveHandle(key, base, &path);
  if (rc != ERROR_SUCCESS) return rc;
  path += '\\';
  path += subKey;
  bool created = false;
  pugi::xml_node node;
  try {
    // New keys whose names the file cannot hold are refused; keys of an older file open as
    // they are.
    if (create && !MvRegNameFitsFile(subKey) && !ResolvePath(doc_, path, false, nullptr))
      return ERROR_INVALID_PARAMETER;
    // Nor is a key deeper than the file may nest.
    if (create && KeyLevels(path) > kMvRegMaxKeyDepth && !ResolvePath(doc_, path, false, nullptr))
      return ERROR_INVALID_PARAMETER;
    // The created flag drives both the change record and the disposition, so opening an existing
    // key with create set marks nothing dirty.
    node = ResolvePath(doc_, path, create, &created);
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  }
  if (!node) return ERROR_FILE_NOT_FOUND;
  CKeyHandle& h = handles_[handle];
  h.path = path;
  h.element = node;
  // Deletions raise generation_, so an entry with an older number may hold an element that is
  // gone.
  h.generation = generation_;
  *result = reinterpret_cast<HKEY>(handle);
  if (created) {
    RecordKeyChange(path);
    AutoSave();
  }
  if (create && disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LONG CMvXmlRegistry::EnumKey(HKEY key, DWORD index, char* name, DWORD* nameLen, char* cls,
                             DWORD* clsLen, ULONGLONG* lastWrite) {
  if (!name || !nameLen || *nameLen == 0 || (cls && !clsLen)) return ERROR_INVALID_PARAMETER;
  Lock lock(this);
  // A successful save also renews the file stamp and the check time, so the throttled check behind
  // it does not reload what was just written.
  AutoSave();
  CheckFresh(true);
  if (lastWrite) *lastWrite = 0;
  pugi::xml_node node;
  LONG rc = ResolveHandle(key, node);
  if (rc != ERROR_SUCCESS) return rc;
  pugi::xml_node child = node.child("Key");
  // The index is a mere position, counted from the first child on every call: once key 0 is
  // deleted, the former key 1 answers to index 0.
  for (DWORD i = 0; child && i < index; ++i) child = child.next_sibling("Key");
  if (!child) return ERROR_NO_MORE_ITEMS;
  const char* text = child.attribute("Name").value();
  DWORD len = static_cast<DWORD>(strlen(text));
  // On entry the length includes the terminator, on return it does not. The name "Soft" needs 5; a
  // caller passing 4 gets ERROR_MORE_DATA and the length 4, and has to add one before trying
  // again.
  if (*nameLen >= len + 1) {
    memcpy(name, text, len + 1);
    rc = ERROR_SUCCESS;
  } else {
    rc = ERROR_MORE_DATA;
  }
  *nameLen = len;
  if (clsLen) {
    if (*clsLen == 0)
      rc = ERROR_MORE_DATA;
    else if (cls)
      cls[0] = '\0';
    *clsLen = 0;
  }
  return rc;
}

LONG CMvXmlRegistry::QueryInfoKey(HKEY key, char* cls, DWORD* clsLen, DWORD* subKeys,
                                  DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values,
                                  DWORD* maxValueNameLen, DWORD* maxValueLen, DWORD* securityLen,
                                  ULONGLONG* lastWrite) {
  if (cls && !clsLen) return ERROR_INVALID_PARAMETER;
  Lock lock(this);
  AutoSave();
  CheckFresh(true);
  pugi::xml_node node;
  LONG rc = ResolveHandle(key, node);
  if (rc != ERROR_SUCCESS) return rc;
  if (maxClassLen) *maxClassLen = 0;
  if (securityLen) *securityLen = 0;
  if (lastWrite) *lastWrite = 0;
  DWORD nKeys = 0, longestKey = 0, nValues = 0, longestName = 0, largest = 0;
  for (pugi::xml_node k = node.child("Key"); k; k = k.next_sibling("Key")) {
    ++nKeys;
    // Lengths leave out the terminator: keys "A" and "Beta" give a maximum of 4, so the caller
    // needs 5 bytes.
    longestKey = std::max(longestKey, static_cast<DWORD>(strlen(k.attribute("Name").value())));
  }
  // Only named values count: they are the ones that the value enumeration delivers.
  for (pugi::xml_node v = node.child("Value"); v; v = v.next_sibling("Value")) {
    pugi::xml_attribute n = v.attribute("Name");
    if (!n) continue;
    ++nValues;
    longestName = std::max(longestName, static_cast<DWORD>(strlen(n.value())));
    // Without a data pointer ReadValue only works out the size. A value of a type it cannot read
    // still counts in nValues but not in largest.
    DWORD type = 0, size = 0;
    if (ReadValue(v, &type, nullptr, &size) == ERROR_SUCCESS && type != REG_NONE)
      largest = std::max(largest, size);
  }
  if (subKeys) *subKeys = nKeys;
  if (maxSubKeyLen) *maxSubKeyLen = longestKey;
  if (values) *values = nValues;
  if (maxValueNameLen) *maxValueNameLen = longestName;
  if (maxValueLen) *maxValueLen = largest;
  rc = ERROR_SUCCESS;
  if (clsLen) {
    if (!cls || *clsLen == 0) {
      if (*clsLen == 0) rc = ERROR_MORE_DATA;
    } else {
      cls[0] = '\0';
    }
    *clsLen = 0;
  }
  return rc;
}

LONG CMvXmlRegistry::DeleteKey(HKEY key, const char* subKey) {
  Lock lock(this);
  // Not throttled: the file stamp is compared on every delete, so that a subkey just added by
  // another process can still block it.
  CheckFresh(false);
  if (BadSubKey(subKey)) return ERROR_INVALID_PARAMETER;
  pugi::xml_node base;
  std::string path;
  LONG rc = ResolveHandle(key, base, &path);
  if (rc != ERROR_SUCCESS) return rc;
  path += '\\';
  path += subKey;
  pugi::xml_node node = ResolvePath(doc_, path, false, nullptr);
  if (!node) return ERROR_FILE_NOT_FOUND;
  // A hive sits directly below the root element and cannot be deleted, nor can a key with subkeys.
  // Values do not block the delete; they go with the key.
  if (node.parent() == Root(doc_) || node.child("Key")) return ERROR_ACCESS_DENIED;
  node.parent().remove_child(node);
  RecordKeyChange(path);
  ++generation_;
  AutoSave();
  return ERROR_SUCCESS;
}

LONG CMvXmlRegistry::DeleteTree(HKEY key, const char* subKey) {
  Lock lock(this);
  CheckFresh(true);
  // A null subKey is valid and means the contents of the key itself; an empty string is an error,
  // not another way to say the same.
  if (subKey && (!*subKey || *subKey == '\\')) return ERROR_INVALID_PARAMETER;
  pugi::xml_node node;
  std::string path;
  LONG rc = ResolveHandle(key, node, &path);
  if (rc != ERROR_SUCCESS) return rc;
  // With a subKey the key itself goes; the merge then misses it in doc_ and removes it from the
  // file. Without one the element stays and is only emptied, and the cleared record makes the
  // merge empty that key in the file too, entries of other processes included.
  if (subKey) {
    path += '\\';
    path += subKey;
    node = ResolvePath(doc_, path, false, nullptr);
    if (!node) return ERROR_FILE_NOT_FOUND;
    if (node.parent() == Root(doc_)) return ERROR_ACCESS_DENIED;
    node.parent().remove_child(node);
    RecordKeyChange(path);
  } else {
    while (pugi::xml_node k = node.child("Key")) node.remove_child(k);
    while (pugi::xml_node v = node.child("Value")) node.remove_child(v);
    RecordClearedKey(path);
  }
  ++generation_;
  AutoSave();
  return ERROR_SUCCESS;
}

LONG CMvXmlRegistry::CloseKey(HKEY key) {
  // The predefined roots stay bound: closing one is a no-op.
  if (IsRootHandle(key)) return ERROR_SUCCESS;
  Lock lock(this);
  return handles_.erase(reinterpret_cast<uintptr_t>(key)) ? ERROR_SUCCESS : ERROR_NOT_FOUND;
}

LONG CMvXmlRegistry::Flush() {
  Lock lock(this);
  if (!dirty_) return ERROR_SUCCESS;
  // Unlike AutoSave this does not wait for the time window, and it asks for the data to be synced
  // to disk. A registry without write access that has pending changes ends here as
  // ERROR_WRITE_FAULT.
  return Save(true) ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

bool CMvXmlRegistry::GetXml(std::string& out) {
  Lock lock(this);
  AutoSave();
  CheckFresh(true);
  StringWriter w;
  // The string is not emptied first: the document is added behind whatever it already holds.
  w.out = &out;
  doc_.save(w, "\t", pugi::format_indent | pugi::format_skip_control_chars, pugi::encoding_utf8);
  return true;
}
