// The nesting depth of a parsed XML document, checked without recursion: the readers of the
// registry file and of route files refuse documents nested deeper than any such file needs, as
// the indented form that a save writes grows with the depth of every element.
#pragma once

#include <pugixml.hpp>

// Whether no element of doc lies deeper than maxDepth (elements of the document itself are at
// depth 1). Walks the tree without recursion and stops at the first one too deep.
bool XmlDepthWithin(const pugi::xml_document& doc, unsigned maxDepth);
