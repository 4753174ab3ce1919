// Settings of a client's clear request (which logged events to remove) and the DELETE script
// they turn into. The script never removes the entity of an active alarm, and then removes the
// stored texts that no remaining entity refers to.
#pragma once

#include <string>

#include "eventlogger/export/MvExportSettings.h"
#include "eventlogger/base/MvUnknown.h"

namespace MvEventLoggerUm {

class MvClearSettings : public MvEventLoggerCommon::IMvUnknown {
 public:
  MvClearSettings() = default;
  virtual ~MvClearSettings() = default;

  uint32_t MvAddRef() override;
  int32_t MvQueryInterface(const _GUID& iid, void** out) override;
  // The owner destroys the object; a release to zero does not.
  uint32_t MvRelease() override;

  bool Serialize(MvEventLoggerCommon::IMvStreamReader* reader);
  std::string CreateQuery() const;

  // The script of a clear without limit and filter.
  static const char* const kClearAll;
  // The statements after the selective DELETE; the first also closes its IN list.
  static const char* const kTail;

  volatile ULONG refCount = 0;
  MvEventSorting sorting{0, 1};
  MvEventsLimit limit;
  MvEventFilterHolder filter;
};

}  // namespace MvEventLoggerUm
