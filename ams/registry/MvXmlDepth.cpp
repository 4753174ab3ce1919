// The depth walk of a parsed XML document: first child, next sibling, back up to the parent.
#include "ams/registry/MvXmlDepth.h"

bool XmlDepthWithin(const pugi::xml_document& doc, unsigned maxDepth) {
  unsigned depth = 0;
  pugi::xml_node n = doc.first_child();
  while (n) {
    if (n.type() == pugi::node_element && depth + 1 > maxDepth) return false;
    if (pugi::xml_node child = n.first_child()) {
      n = child;
      ++depth;
      continue;
    }
    while (n && !n.next_sibling()) {
      n = n.parent();
      if (n == doc) return true;
      --depth;
    }
    if (n) n = n.next_sibling();
  }
  return true;
}
