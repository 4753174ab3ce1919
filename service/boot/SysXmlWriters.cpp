// Writers of the system service's XML documents (see SysXmlWriters.h).
#include "service/boot/SysXmlWriters.h"

#include <cstdio>
#include <string>

// append_attribute does not look for an existing attribute of that name, so a second call adds a
// duplicate. A null value is written as empty text.
pugi::xml_attribute XmlAddTextAttribute(pugi::xml_node node, const char* name, const char* value) {
  if (node.type() != pugi::node_element && node.type() != pugi::node_declaration) return {};
  pugi::xml_attribute a = node.append_attribute(name);
  if (a) a.set_value(value ? value : "");
  return a;
}

pugi::xml_node XmlAddHexBinNode(pugi::xml_node node, const char* name, const uint8_t* bytes,
                                uint32_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  // Widened before doubling, so a large count does not wrap at 32 bits where size_t is wider.
  text.reserve(static_cast<size_t>(count) * 2);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t b = bytes ? bytes[i] : 0;
    // High half first, the order XmlGetBinData reads: 26 becomes "1a".
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return XmlAddTextNode(node, name, text.c_str());
}

// pugixml copies the text, so callers may pass a local buffer. If the child cannot be appended,
// the returned node is empty.
pugi::xml_node XmlAddTextNode(pugi::xml_node node, const char* name, const char* text) {
  pugi::xml_node child = node.append_child(name);
  if (child) child.text().set(text ? text : "");
  return child;
}

pugi::xml_node XmlAddLongNode(pugi::xml_node node, const char* name, long value) {
  // The longest 64-bit value takes 20 characters with its sign, plus the terminator.
  char text[24];
  std::snprintf(text, sizeof(text), "%ld", value);
  return XmlAddTextNode(node, name, text);
}

pugi::xml_node XmlInsertNode(pugi::xml_node node, const char* name, pugi::xml_node before) {
  // insert_child_before fails for a node with another parent, so that case and an empty `before`
  // append instead.
  if (before && before.parent() == node) return node.insert_child_before(name, before);
  return node.append_child(name);
}
