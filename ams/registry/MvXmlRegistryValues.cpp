// Value operations of the registry engine: decoding a "Value" element into Win32 registry data
// (query, enumerate) and encoding data into it (set), and deleting values.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ams/registry/MvXmlRegistry.h"

namespace {

// Converts between registry data in caller buffers and the text or MultiSz children of Value
// elements. Queries and enumeration find an element and pass it to ReadValue, which works out the
// needed size first and then decodes. SetValue goes the other way: it encodes and checks the
// input, compares it with the stored content and edits the tree only where they differ. Changes
// are recorded by path and name for the merge into the file, then AutoSave runs. Since the
// document can be replaced, nodes are looked up after a freshness check and not used after a save.
struct Lock {
  explicit Lock(CMvXmlRegistry* r) : r(r) { r->Enter(); }
  ~Lock() { r->Leave(); }
  CMvXmlRegistry* r;
};

// The terminating zero also gives -1, which is what ends the digit loop of ParseDword at the end
// of the text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads hexadecimal behind 0x or #x and decimal otherwise, up to the first character that does not
// fit: "0x1F" gives 31, "12ab" gives 12, a text without digits gives 0. Numbers beyond 32 bits
// wrap, so "4294967296" gives 0.
uint32_t ParseDword(const char* t) {
  uint32_t v = 0;
  if ((t[0] == '0' || t[0] == '#') && t[1] == 'x') {
    for (t += 2; HexDigit(*t) >= 0; ++t) v = v * 16 + static_cast<uint32_t>(HexDigit(*t));
  } else {
    for (; *t >= '0' && *t <= '9'; ++t) v = v * 10 + static_cast<uint32_t>(*t - '0');
  }
  return v;
}

// Knows decimal only: "0x10" gives 0, because reading stops at the x.
uint64_t ParseQword(const char* t) {
  uint64_t v = 0;
  for (; *t >= '0' && *t <= '9'; ++t) v = v * 10 + static_cast<uint64_t>(*t - '0');
  return v;
}

// The first match wins. Elements without a Name are passed over, as they are in EnumValue and
// QueryInfoKey.
pugi::xml_node FindValue(pugi::xml_node key, const char* name) {
  for (pugi::xml_node v = key.child("Value"); v; v = v.next_sibling("Value")) {
    pugi::xml_attribute n = v.attribute("Name");
    if (n && MvRegNameEquals(n.value(), name)) return v;
  }
  return pugi::xml_node();
}

// The text content of a value element as the file holds it for the text-coded types.
bool SameText(pugi::xml_node v, const std::string& text) {
  // An empty text matches only an element without children. Otherwise one plain text node must
  // hold exactly this text; split or CDATA content counts as different and is rewritten by
  // SetValue.
  pugi::xml_node first = v.first_child();
  if (!first) return text.empty();
  return first.type() == pugi::node_pcdata && !first.next_sibling() && text == first.value();
}

}  // namespace

// Works in two passes, size and then data. A null size asks for the type alone, null data for type
// and size. If the buffer is too small, the needed size is reported and no data are written.
LONG CMvXmlRegistry::ReadValue(pugi::xml_node v, DWORD* type, BYTE* data, DWORD* size) {
  DWORD t = MvRegTypeFromText(v.attribute("Type").value());
  if (type) *type = t;
  if (!size) return ERROR_SUCCESS;
  const char* text = v.text().get();
  DWORD need = 0;
  pugi::xml_node multi = v.child("MultiSz");
  switch (t) {
    case REG_SZ:
    case REG_EXPAND_SZ: need = static_cast<DWORD>(strlen(text) + 1); break;
    // Two digits make a byte and an odd last digit is dropped: "ABC" gives one byte.
    case REG_BINARY: need = static_cast<DWORD>(strlen(text) / 2); break;
    case REG_DWORD: need = 4; break;
    case REG_QWORD: need = 8; break;
    case REG_MULTI_SZ:
      if (multi) {
        // Starts at 1 for the zero that closes the list, and each string adds its own terminator:
        // "a" and "bc" need 1 + 2 + 3 = 6 bytes.
        need = 1;
        bool any = false;
        for (pugi::xml_node s = multi.child("Sz"); s; s = s.next_sibling("Sz")) {
          need += static_cast<DWORD>(strlen(s.text().get()) + 1);
          any = true;
        }
        // An empty list is delivered as two zero bytes. The decoding pass writes the same extra
        // zero, so the two must change together or the buffer check no longer covers what is
        // written.
        if (!any) need = 2;
      }
      break;
    default: *size = 0; return ERROR_ACCESS_DENIED;
  }
  if (data) {
    if (*size < need) {
      *size = need;
      return ERROR_MORE_DATA;
    }
    switch (t) {
      case REG_SZ:
      case REG_EXPAND_SZ: memcpy(data, text, need); break;
      case REG_BINARY: {
        // Bytes after the first non-hexadecimal digit are reported as zero, never as whatever
        // the caller's buffer held.
        memset(data, 0, need);
        for (DWORD i = 0; i < need; ++i) {
          // For "41G2" two bytes are needed: the first becomes 0x41, the second stops the loop and
          // stays 0.
          int hi = HexDigit(text[2 * i]), lo = hi < 0 ? -1 : HexDigit(text[2 * i + 1]);
          if (hi < 0 || lo < 0) break;
          data[i] = static_cast<BYTE>(hi * 16 + lo);
        }
        break;
      }
      case REG_DWORD: {
        uint32_t d = ParseDword(text);
        // Copied bytewise because the caller's buffer need not be aligned for the number.
        memcpy(data, &d, 4);
        break;
      }
      case REG_QWORD: {
        uint64_t q = ParseQword(text);
        memcpy(data, &q, 8);
        break;
      }
      case REG_MULTI_SZ:
        if (multi) {
          BYTE* p = data;
          bool any = false;
          for (pugi::xml_node s = multi.child("Sz"); s; s = s.next_sibling("Sz")) {
            size_t n = strlen(s.text().get()) + 1;
            memcpy(p, s.text().get(), n);
            p += n;
            any = true;
          }
          if (!any) *p++ = 0;
          *p = 0;
        }
        break;
    }
  }
  *size = need;
  return ERROR_SUCCESS;
}

LONG CMvXmlRegistry::QueryValue(HKEY key, const char* name, DWORD* type, BYTE* data, DWORD* size) {
  if (!name || (data && !size)) return ERROR_INVALID_PARAMETER;
  Lock lock(this);
  AutoSave();
  CheckFresh(true);
  pugi::xml_node node;
  LONG rc = ResolveHandle(key, node);
  if (rc != ERROR_SUCCESS) return rc;
  pugi::xml_node v = FindValue(node, name);
  if (!v) return ERROR_FILE_NOT_FOUND;
  return ReadValue(v, type, data, size);
}

LONG CMvXmlRegistry::SetValue(HKEY key, const char* name, DWORD type, const BYTE* data,
                              DWORD size) {
  const char* typeText = MvRegTypeText(type);
  if (!name || !data || !typeText) return ERROR_INVALID_PARAMETER;
  Lock lock(this);
  CheckFresh(true);
  pugi::xml_node node;
  std::string path;
  LONG rc = ResolveHandle(key, node, &path);
  if (rc != ERROR_SUCCESS) return rc;
  pugi::xml_node v = FindValue(node, name);
  if (v && !v.attribute("Type")) return ERROR_FILE_NOT_FOUND;
  // A new value whose name the file cannot hold is refused (a value of an older file keeps
  // being written under the name it has).
  if (!v && !MvRegNameFitsFile(name)) return ERROR_INVALID_PARAMETER;
  try {
    // The new content is built and checked before anything is touched, so a rejected set
    // leaves the old value as it was.
    std::string text;
    std::vector<std::string> strings;
    char num[24];
    switch (type) {
      case REG_SZ:
      case REG_EXPAND_SZ: {
        // The text ends at the first zero byte or after size bytes. ReadValue adds the terminator
        // again, so "ab" set with size 2 reads back as 3 bytes.
        const void* nul = memchr(data, 0, size);
        text.assign(reinterpret_cast<const char*>(data),
                    nul ? static_cast<const BYTE*>(nul) - data : size);
        if (!MvRegTextFitsFile(text.c_str())) return ERROR_INVALID_PARAMETER;
        break;
      }
      case REG_BINARY: {
        static const char kHex[] = "0123456789ABCDEF";
        text.reserve(size * 2);
        for (DWORD i = 0; i < size; ++i) {
          // The high half comes first, as ReadValue expects it: the bytes 0x0A 0xFF become "0AFF".
          text += kHex[data[i] >> 4];
          text += kHex[data[i] & 15];
        }
        break;
      }
      case REG_DWORD: {
        // Bytes beyond the fourth are ignored; the number is taken in the machine's byte order and
        // stored as decimal text.
        if (size < 4) return ERROR_INVALID_PARAMETER;
        uint32_t d;
        memcpy(&d, data, 4);
        snprintf(num, sizeof(num), "%u", d);
        text = num;
        break;
      }
      case REG_QWORD: {
        if (size < 8) return ERROR_INVALID_PARAMETER;
        uint64_t q;
        memcpy(&q, data, 8);
        snprintf(num, sizeof(num), "%" PRIu64, q);
        text = num;
        break;
      }
      case REG_MULTI_SZ: {
        if (size == 0) return ERROR_INVALID_PARAMETER;
        const char* p = reinterpret_cast<const char*>(data);
        // The last byte counts as the zero closing the list and is left out of the search. For the
        // bytes a 0 b c 0 0 end is 5: "a" is found at 0, "bc" at 2, and pos reaches 5.
        size_t end = size - 1, pos = 0;
        while (pos < end) {
          // A zero where a string should start adds one empty string and ends the list, so two
          // zero bytes are stored as one empty Sz and read back as the same two bytes.
          if (p[pos] == '\0') {
            strings.emplace_back();
            break;
          }
          const void* nul = memchr(p + pos, 0, end - pos);
          // Each string needs its terminator before the closing zero: "ab" with a single zero
          // (size 3) is refused, since only two bytes are searched.
          if (!nul) return ERROR_INVALID_PARAMETER;
          size_t n = static_cast<const char*>(nul) - (p + pos);
          strings.emplace_back(p + pos, n);
          if (!MvRegTextFitsFile(strings.back().c_str())) return ERROR_INVALID_PARAMETER;
          pos += n + 1;
        }
        break;
      }
    }
    // pugixml reports a failed allocation by an empty node or a false result: the value is
    // then left as it was and the set fails.
    bool changed = false;
    bool created = false;
    if (!v) {
      pugi::xml_node firstKey = node.child("Key");
      // Values stay ahead of the subkeys, the same order that the merge keeps in the file.
      v = firstKey ? node.insert_child_before("Value", firstKey) : node.append_child("Value");
      if (!v) return ERROR_OUTOFMEMORY;
      if (!v.append_attribute("Name").set_value(name) ||
          !v.append_attribute("Type").set_value(typeText)) {
        node.remove_child(v);
        return ERROR_OUTOFMEMORY;
      }
      changed = created = true;
    } else if (strcmp(v.attribute("Type").value(), typeText) != 0) {
      if (!v.attribute("Type").set_value(typeText)) return ERROR_OUTOFMEMORY;
      changed = true;
    }
    auto undo = [&]() {
      if (created) node.remove_child(v);
      return static_cast<LONG>(ERROR_OUTOFMEMORY);
    };
    // The new content is added first, then the old content goes.
    pugi::xml_node fresh;
    if (type == REG_MULTI_SZ) {
      pugi::xml_node multi = v.first_child();
      // The stored list is kept only if MultiSz is the sole child and its strings agree in number
      // and order.
      bool same = multi && multi.type() == pugi::node_element &&
                  strcmp(multi.name(), "MultiSz") == 0 && !multi.next_sibling();
      if (same) {
        pugi::xml_node s = multi.child("Sz");
        for (const std::string& str : strings) {
          if (!s || str != s.text().get()) {
            same = false;
            break;
          }
          s = s.next_sibling("Sz");
        }
        // Stored strings left over here mean that the new list is shorter.
        if (s) same = false;
      }
      if (!same) {
        fresh = v.prepend_child("MultiSz");
        if (!fresh) return undo();
        for (const std::string& str : strings) {
          pugi::xml_node s = fresh.append_child("Sz");
          // An empty string stays an Sz element without text, which reads back as an empty string.
          if (!s || (!str.empty() && !s.text().set(str.c_str()))) {
            v.remove_child(fresh);
            return undo();
          }
        }
        changed = true;
      }
    } else if (!SameText(v, text)) {
      if (!text.empty()) {
        // The new node goes in front, so the loop below can drop everything behind it. An empty
        // text gets no node, and the loop then removes all children.
        fresh = v.prepend_child(pugi::node_pcdata);
        if (!fresh || !fresh.set_value(text.c_str())) {
          if (fresh) v.remove_child(fresh);
          return undo();
        }
      }
      while (pugi::xml_node c = fresh ? fresh.next_sibling() : v.first_child()) v.remove_child(c);
      changed = true;
    }
    // The old list goes only now that every new string is in place.
    if (type == REG_MULTI_SZ && fresh)
      while (pugi::xml_node c = fresh.next_sibling()) v.remove_child(c);
    // Setting what a value already holds records nothing and so causes no save.
    if (changed) {
      RecordValueChange(path, name);
      AutoSave();
    }
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  }
  return ERROR_SUCCESS;
}

LONG CMvXmlRegistry::DeleteValue(HKEY key, const char* name) {
  if (!name) return ERROR_INVALID_PARAMETER;
  Lock lock(this);
  CheckFresh(true);
  pugi::xml_node node;
  std::string path;
  LONG rc = ResolveHandle(key, node, &path);
  if (rc != ERROR_SUCCESS) return rc;
  pugi::xml_node v = FindValue(node, name);
  if (!v) return ERROR_FILE_NOT_FOUND;
  // Recording can run out of memory; as it comes first, the value is then still in the tree.
  RecordValueChange(path, name);
  node.remove_child(v);
  AutoSave();
  return ERROR_SUCCESS;
}

LONG CMvXmlRegistry::EnumValue(HKEY key, DWORD index, char* name, DWORD* nameLen, DWORD* type,
                               BYTE* data, DWORD* size) {
  if (!name || !nameLen || *nameLen == 0 || (data && !size)) return ERROR_INVALID_PARAMETER;
  Lock lock(this);
  AutoSave();
  CheckFresh(true);
  pugi::xml_node node;
  LONG rc = ResolveHandle(key, node);
  if (rc != ERROR_SUCCESS) return rc;
  pugi::xml_node v;
  DWORD i = 0;
  for (pugi::xml_node c = node.child("Value"); c; c = c.next_sibling("Value")) {
    // Unnamed elements use up no index, so valid indices run from 0 to one less than the count
    // from QueryInfoKey.
    if (!c.attribute("Name")) continue;
    if (i++ == index) {
      v = c;
      break;
    }
  }
  if (!v) return ERROR_NO_MORE_ITEMS;
  const char* text = v.attribute("Name").value();
  DWORD len = static_cast<DWORD>(strlen(text));
  // The name is checked before the data: if its buffer is too short, type, data and size stay
  // untouched. The reported length lacks the terminator.
  if (*nameLen < len + 1) {
    *nameLen = len;
    return ERROR_MORE_DATA;
  }
  memcpy(name, text, len + 1);
  *nameLen = len;
  // The name is already delivered if the data turn out not to fit, and nameLen now holds the
  // name's length; a caller that tries again has to set it back to the buffer size.
  return ReadValue(v, type, data, size);
}
