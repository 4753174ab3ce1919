// InternalLogger: the report sink of the logger components. The event logger writes no
// diagnostics of its own in this system: every report is discarded.
#pragma once

#include <atomic>

#include "eventlogger/base/IMvInternalLogger.h"

namespace MvEventLoggerUm {

class InternalLogger : public MvEventLoggerCommon::IMvInternalLogger {
 public:
  uint32_t MvAddRef() override { return ++m_refCount; }
  uint32_t MvRelease() override {
    uint32_t n = --m_refCount;
    if (n == 0) delete this;
    return n;
  }
  int32_t MvQueryInterface(const _GUID& iid, void** out) override {
    if (out == nullptr) return MvEventLoggerCommon::MV_E_POINTER;
    *out = nullptr;
    if (!MvEventLoggerCommon::GuidEquals(iid, MvEventLoggerCommon::IID_IMvInternalLogger))
      return MvEventLoggerCommon::MV_E_NOINTERFACE;
    *out = static_cast<IMvInternalLogger*>(this);
    MvAddRef();
    return 0;
  }
  void LogEvent(uint16_t, uint32_t, const char*, va_list) override {}

 private:
  std::atomic<uint32_t> m_refCount{0};
};

}  // namespace MvEventLoggerUm
