// Send entries: one outgoing packet behind a small reference-counted header, shared between the
// client core and its owner's queues and pending table.
#include <cstring>

#include "platform/MvAssert.h"
#include "platform/OsUserBase.h"
#include "transport/mqtt/MqttCodec.h"

_MqttSendEntry* MqttAllocEntry(size_t size) {
  uint8_t* block = new (std::nothrow) uint8_t[sizeof(_MqttSendEntry) + size];
  if (!block) return nullptr;
  memset(block, 0, sizeof(_MqttSendEntry) + size);
  _MqttSendEntry* e = new (block) _MqttSendEntry{};
  e->pNext = e;
  e->pPrev = e;
  e->refCount = 1;
  return e;
}

uint32_t MqttEntryPacketSize(_MqttSendEntry* e) {
  auto* h = reinterpret_cast<_MqttHeader*>(MqttEntryPacket(e));
  return SizeofMqttHeader(h) + GetMqttLength(h);
}

void MqttAddRefEntry(_MqttSendEntry* e) {
  LONG now = InterlockedIncrement(&e->refCount);
  MV_ASSERT(now > 1);  // an entry already released cannot be taken again
}

void MqttReleaseEntry(_MqttSendEntry* e) {
  LONG now = InterlockedDecrement(&e->refCount);
  MV_ASSERT(now >= 0);  // one release per reference
  if (now == 0) delete[] reinterpret_cast<uint8_t*>(e);
}
