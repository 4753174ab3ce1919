// What the daemon tests of the event logger write to AMS port 130 as the real-time logger does.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "eventlogger/base/MvEventEntity.h"

// ADS write data (index group 100, offset 0, length, record) of a new-message record
// (command 0, binary format) with message id `id`.
inline std::vector<uint8_t> MessageWrite(uint32_t id) {
  MvEventEntity e{};
  e.eventClass.Data1 = 0x11223344;
  e.eventId = id;
  e.timeRaised = 133000000000000000ull + id;
  std::vector<uint8_t> record(12 + sizeof e);
  uint32_t one = 1, size = sizeof e;
  uint16_t command = 0, format = 0;
  memcpy(&record[0], &one, 4);
  memcpy(&record[4], &command, 2);
  memcpy(&record[6], &format, 2);
  memcpy(&record[8], &size, 4);
  memcpy(&record[12], &e, sizeof e);
  uint32_t fields[3] = {100, 0, static_cast<uint32_t>(record.size())};
  std::vector<uint8_t> w(12);
  memcpy(w.data(), fields, 12);
  w.insert(w.end(), record.begin(), record.end());
  return w;
}
