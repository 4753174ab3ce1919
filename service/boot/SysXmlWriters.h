// Element and attribute writers for the XML documents that the system service edits (the boot
// configuration's init commands). They are the counterparts of the readers in SysXmlValues.h:
// integers in decimal, byte strings as two lower-case hexadecimal digits per byte.
#pragma once

#include <cstdint>
#include <pugixml.hpp>

// Adds an attribute to an element or declaration node; an empty attribute for other nodes.
pugi::xml_attribute XmlAddTextAttribute(pugi::xml_node node, const char* name, const char* value);
// Appends a child whose text is the bytes in hexadecimal ("00" for every byte when bytes is null).
pugi::xml_node XmlAddHexBinNode(pugi::xml_node node, const char* name, const uint8_t* bytes,
                                uint32_t count);
// Appends a child with a text.
pugi::xml_node XmlAddTextNode(pugi::xml_node node, const char* name, const char* text);
// Appends a child with a decimal integer.
pugi::xml_node XmlAddLongNode(pugi::xml_node node, const char* name, long value);
// Inserts a named child before `before` (appends when `before` is not a child of node).
pugi::xml_node XmlInsertNode(pugi::xml_node node, const char* name, pugi::xml_node before);
