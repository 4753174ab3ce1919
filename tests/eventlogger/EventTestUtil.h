// Builds event records (MvEventEntity with its variable part) for the filter tests, and reads a
// filter from a JSON text.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "eventlogger/base/MvEventEntity.h"
#include "eventlogger/filters/MvEventFilter.h"
#include "eventlogger/streams/MvJsonStreamReader.h"

namespace MvTest {

// The defaults describe a plain message with no source and no JSON. An optional that holds a value
// gets its entry even when that value is zero, so a source id of 0 and an absent one give
// different records.
struct EventFields {
  _GUID eventClass{};
  uint32_t eventId = 0;
  int16_t severity = 0;
  uint16_t type = 0;  // 0 message, 1 alarm
  uint32_t uniqueId = 0;
  uint8_t raised = 0;
  uint16_t confirmationState = 0;
  uint64_t timeRaised = 0, timeCleared = 0, timeDisposed = 0, timeConfirmed = 0;
  std::optional<uint32_t> sourceId;
  std::optional<_GUID> sourceGuid;
  std::optional<std::string> sourceName;
  std::string json;  // empty: none
};

// The record bytes, 8-byte aligned so that the header can be read in place.
struct EventRecord {
  std::vector<uint64_t> storage;
  // Points into storage, so it stays valid only while this record exists and the vector isn't
  // resized.
  const MvEventEntity* get() const {
    return reinterpret_cast<const MvEventEntity*>(storage.data());
  }
};

// The bytes are laid out as header, source table, source values, JSON text. The header is filled
// in separately because its offsets become known only as the buffer grows.
inline EventRecord MakeEvent(const EventFields& s) {
  std::vector<uint8_t> b(sizeof(MvEventEntity), 0);
  MvEventEntity h{};
  h.eventClass = s.eventClass;
  h.eventId = s.eventId;
  h.severity = s.severity;
  h.eventType = s.type;
  h.uniqueId = s.uniqueId;
  h.raised = s.raised;
  h.confirmationState = s.confirmationState;
  h.timeRaised = s.timeRaised;
  h.timeCleared = s.timeCleared;
  h.timeDisposed = s.timeDisposed;
  h.timeConfirmed = s.timeConfirmed;
  // Parallel lists: values[i] holds the bytes that entries[i] describes, so both must be filled in
  // the same order.
  std::vector<MvSerializedSourceEntry> entries;
  std::vector<std::string> values;
  if (s.sourceId) {
    entries.push_back({MvSourceId, 0, 4});
    values.emplace_back(reinterpret_cast<const char*>(&*s.sourceId), 4);
  }
  if (s.sourceGuid) {
    entries.push_back({MvSourceGuid, 0, 16});
    values.emplace_back(reinterpret_cast<const char*>(&*s.sourceGuid), 16);
  }
  if (s.sourceName) {
    // The size counts the terminating zero, so "Src" takes 4 bytes.
    entries.push_back({MvSourceName, 0, static_cast<uint32_t>(s.sourceName->size() + 1)});
    values.push_back(*s.sourceName + '\0');
  }
  if (!entries.empty()) {
    h.sourceInfo.count = static_cast<uint32_t>(entries.size());
    h.sourceInfo.offset = static_cast<uint32_t>(b.size());
    // Value offsets count from the start of the record, and the values follow the whole table.
    // With an id and a name, the id lies two entries past the table's start and the name 4 bytes
    // after the id.
    size_t valuePos = b.size() + entries.size() * sizeof(MvSerializedSourceEntry);
    for (size_t i = 0; i < entries.size(); ++i) {
      entries[i].offset = static_cast<uint32_t>(valuePos);
      valuePos += values[i].size();
    }
    for (auto& e : entries)
      b.insert(b.end(), reinterpret_cast<uint8_t*>(&e), reinterpret_cast<uint8_t*>(&e) + sizeof(e));
    for (auto& v : values) b.insert(b.end(), v.begin(), v.end());
    // Covers the table and its values together.
    h.sourceInfo.size = static_cast<uint32_t>(b.size() - h.sourceInfo.offset);
  }
  // Without JSON, offset and length both stay zero; otherwise the length includes the terminator.
  if (!s.json.empty()) {
    h.jsonAttribute.offset = static_cast<uint32_t>(b.size());
    h.jsonAttribute.length = static_cast<uint32_t>(s.json.size() + 1);
    b.insert(b.end(), s.json.begin(), s.json.end());
    b.push_back(0);
  }
  // Overwrites the zeroed space reserved at the front, now that every offset is set.
  std::memcpy(b.data(), &h, sizeof(h));
  EventRecord r;
  // Rounds up to whole 8-byte words: 13 bytes need (13 + 7) / 8 = 2 words, and the 3 spare bytes
  // are zero.
  r.storage.resize((b.size() + 7) / 8);
  std::memcpy(r.storage.data(), b.data(), b.size());
  return r;
}

// A standalone filter read from a JSON text, with one reference held by the caller.
inline MvEventLoggerCommon::MvEventFilter* FilterFromJson(const std::string& json) {
  auto* f = new MvEventLoggerCommon::MvEventFilter();
  f->MvAddRef();
  MvEventLoggerCommon::MvJsonStreamReader r(json.c_str());
  f->Serialize(&r);
  return f;
}

// A failing Execute marks the test as failed but doesn't stop it; the result then is false unless
// the filter had already set it.
inline bool Passes(const MvEventLoggerCommon::IMvEventFilterCommand& f, const EventRecord& e) {
  bool result = false;
  EXPECT_EQ(f.Execute(e.get(), nullptr, result), 0);
  return result;
}

inline const _GUID kClassA{
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
inline const _GUID kEtherCATClass{
    0x28111931, 0x0002, 0x0000, {0x10, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00}};

}  // namespace MvTest
