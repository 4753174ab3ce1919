// CAmsNetId: an AMS NetId used as a map key by the route side, with its text form and the parser
// of route files ("a.b.c.d.e.f", or the relative "[a.b.c.d].e.f").
#pragma once

#include <string>

#include "ams/defs/AmsDef.h"

struct CAmsNetId : AmsNetId_ {
  CAmsNetId() { Clear(); }
  CAmsNetId(const AmsNetId_& id) : AmsNetId_(id) {}  // NOLINT: implicit by design

  std::string ToString() const;
  operator std::string() const { return ToString(); }
  bool operator<(const CAmsNetId& o) const { return AmsNetId_::operator<(o); }
  bool operator==(const CAmsNetId& o) const { return AmsNetId_::operator==(o); }

  // False for a null text or a text in neither form (out unchanged). Each number is cut to its
  // low 8 bits; the relative form zeroes bytes 0-3.
  static bool Convert(const char* text, AmsNetId_& out);
};

// "%d.%d.%d.%d.%d.%d" of the six bytes.
std::string AmsNetIdToString(const AmsNetId_& id);
