// Feeds arbitrary bytes as the payload of a client's clear, export or read request of the
// history, in the JSON form (first byte even) or the binary form (odd): the jobs read their
// handle, file name and settings and build their SQL; never a crash, never a read past the payload.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "eventlogger/history/MvDbHistoryJobs.h"

using namespace MvEventLoggerUm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<char> bytes(data + 1, data + size);
  const int32_t format = (data[0] & 1) ? 0 : 1;
  switch ((data[0] >> 1) % 3) {
    case 0: {
      ClearNotificationItem job(nullptr, format, bytes.size(), bytes.data());
      if (!job.Invalid()) (void)job.m_settings.CreateQuery();
      break;
    }
    case 1: {
      ExportEventsItem job(nullptr, format, bytes.size(), bytes.data());
      if (!job.Invalid()) (void)job.m_settings.CreateQuery();
      break;
    }
    default: {
      GetLoggedEventsItem job(nullptr, format, bytes.size(), bytes.data());
      if (!job.Invalid()) (void)job.m_settings.CreateQuery();
      break;
    }
  }
  return 0;
}
