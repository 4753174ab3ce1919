// Watch lists and device notifications of the watch server: AddDeviceNotification on a handle
// (0xF005) or on the symbol version (0xF008) becomes a watch of a client in a watch list; the
// derived server runs the passes of a list with AdsUpdateWatches. Notifications that the router
// returns undelivered slow the client down ("mailbox full", up to a delay factor of 1000) or drop
// it with all its watches. Also the has-notifications query 0xF090.
//
// Notification buffers are sized by the peer's requested lengths; they are capped at
// kMaxNotificationBuffer, and a request beyond it is refused as out of memory.
#include <new>

#include "ams/ports/AmsR3Port.h"
#include "ams/watch/AdsWatchClient.h"
#include "ams/watch/AdsWatchServer.h"

namespace {
// Modes 3 and 5 align the due times of a new watch with an older one in AdsAddWatch. Modes 5 and 6
// pick the watch list with nCycleTime, which then holds a list number; other modes use list 0.
constexpr uint32_t kModeServerCycle = 3;
constexpr uint32_t kModeServerCycle2 = 5;
constexpr uint32_t kModeServerOnChange2 = 6;
}  // namespace

// Makes one slot more than the lists asked for: list n lives in slot n + 1, and m_nWatchLists
// counts the slots, slot 0 included. With lists = 2 there are 3 slots, and lists 0 and 1 are slots
// 1 and 2. A second call returns 0 and changes neither the lists nor the time base.
int CAdsWatchServerR3::InitWatchServer(uint32_t timeBase, uint32_t lists) {
  if (m_ppWatchLists) return 0;
  if (lists >= 0x10000) return ADSERR_DEVICE_NOMEMORY;
  auto** slots = new (std::nothrow) CAdsWatchClients*[lists + 1]();
  if (!slots) return ADSERR_DEVICE_NOMEMORY;
  for (uint32_t k = 0; k <= lists; ++k) {
    slots[k] = new (std::nothrow) CAdsWatchClients();
    if (!slots[k]) {
      // Slots below k are the ones already made. The members are still untouched here, so a failed
      // call leaves the server uninitialised and can be repeated.
      for (uint32_t j = 0; j < k; ++j) delete slots[j];
      delete[] slots;
      return ADSERR_DEVICE_NOMEMORY;
    }
  }
  m_nNextNotificationHandle = 1;
  m_ppWatchLists = slots;
  m_nWatchLists = lists + 1;
  m_nTimeBase = timeBase;
  return 0;
}

// Grows the slot array and never shrinks it: a smaller or equal number returns 0. Before the first
// initialisation it does the whole setup with the time base held so far.
int CAdsWatchServerR3::IncreaseWatchServerLists(uint32_t lists) {
  if (!m_ppWatchLists) return InitWatchServer(m_nTimeBase, lists);
  if (lists + 1 <= m_nWatchLists) return 0;
  if (lists >= 0x10000) return ADSERR_DEVICE_NOMEMORY;
  auto** slots = new (std::nothrow) CAdsWatchClients*[lists + 1]();
  if (!slots) return ADSERR_DEVICE_NOMEMORY;
  for (uint32_t k = m_nWatchLists; k <= lists; ++k) {
    slots[k] = new (std::nothrow) CAdsWatchClients();
    if (!slots[k]) {
      // Only the slots made in this call are freed. The lower ones still belong to the old array,
      // which stays in use after a failure.
      for (uint32_t j = m_nWatchLists; j < k; ++j) delete slots[j];
      delete[] slots;
      return ADSERR_DEVICE_NOMEMORY;
    }
  }
  // The list pointers move over, so existing clients and their watches survive the growth; only
  // the old pointer array is deleted.
  for (uint32_t k = 0; k < m_nWatchLists; ++k) slots[k] = m_ppWatchLists[k];
  delete[] m_ppWatchLists;
  m_ppWatchLists = slots;
  m_nWatchLists = lists + 1;
  return 0;
}

int CAdsWatchServerR3::ShutdownWatchServer() {
  m_nNextNotificationHandle = 1;
  int result = 0;
  if (m_ppWatchLists) {
    for (uint32_t k = 0; k < m_nWatchLists; ++k) {
      // A null slot is reported in the result, but the loop goes on so that the remaining lists
      // are still freed.
      if (!m_ppWatchLists[k]) result = ADSERR_DEVICE_NOMEMORY;
      delete m_ppWatchLists[k];
    }
    delete[] m_ppWatchLists;
    // The null pointer makes the other methods answer as not initialised and lets InitWatchServer
    // build the lists anew.
    m_ppWatchLists = nullptr;
    m_nWatchLists = 0;
  }
  AdsClearSymbols();
  return result;
}

int CAdsWatchServerR3::AdsUpdateWatches(long long time, uint32_t list) {
  if (m_bDownloadRunning) return ADSERR_DEVICE_BUSY;
  // The sum is taken in 64 bits: list 0xFFFFFFFF would wrap to slot 0 in 32 bits and pass the
  // check.
  if (m_ppWatchLists && uint64_t{list} + 1 >= m_nWatchLists) return ADSERR_DEVICE_INVALIDPARM;
  if (!m_ppWatchLists || !m_ppWatchLists[list + 1] || !m_ppWatchLists[0])
    return ADSERR_DEVICE_NOTINIT;
  // A zero time is replaced once, before the loop, so every client of the pass works with the same
  // time.
  if (time == 0) AdsGetTime(time);
  CAdsWatchClients* clients = m_ppWatchLists[list + 1];
  for (int i = 0; i < clients->GetSize();) {
    CAdsWatchClient* c = clients->Client(i);
    if (c) c->Update(time);
    // A client whose last watch ended in the pass is dropped (its last samples have gone: a
    // watch ends with a due sample).
    if (!c || c->GetCount() == 0) {
      delete c;
      // The index stays where it is after a removal, because the next client moves into this
      // place; advancing would skip it for this pass.
      clients->RemoveAt(i);
      continue;
    }
    ++i;
  }
  return 0;
}

// Finds or creates the client for addr in the chosen list, makes its buffer large enough, then
// adds the watch. The handle is zero unless a watch was added. An address can have a separate
// client object in several lists.
int CAdsWatchServerR3::AdsAddWatch(const AmsAddr_& addr, uint32_t invokeId, uint32_t group,
                                   uint32_t offset, const AdsNotificationAttrib& attrib,
                                   uint32_t& handle, uint32_t ovFactor, uint32_t elementSize) {
  handle = 0;
  if (!m_ppWatchLists) return ADSERR_DEVICE_NOTINIT;
  uint32_t list = 0;
  if (attrib.nTransMode == kModeServerCycle2 || attrib.nTransMode == kModeServerOnChange2) {
    list = attrib.nCycleTime;
    if (uint64_t{list} + 1 >= m_nWatchLists) return ADSERR_DEVICE_INVALIDPARM;
  }
  CAdsWatchClients* clients = m_ppWatchLists[list + 1];
  if (!clients) return ADSERR_DEVICE_NOTINIT;

  const uint32_t wanted = attrib.cbLength;
  CAdsWatchClient* client = nullptr;
  bool fresh = false;
  int at = clients->Find(addr);
  if (at >= 0) {
    client = clients->Client(at);
    if (wanted == 0) return ADSERR_DEVICE_INVALIDWATCHSIZE;
    // The buffer grows only when this watch needs more than the client already has; a smaller
    // request leaves it alone.
    if (wanted > client->GetBufferSize()) {
      if (wanted > kMaxNotificationBuffer) return ADSERR_DEVICE_NOMEMORY;
      if (!client->ReSizeBuf(wanted)) return ADSERR_DEVICE_INVALIDWATCHSIZE;
    }
  } else {
    uint32_t size = wanted > m_nDefaultNotificationBuffer ? wanted : m_nDefaultNotificationBuffer;
    // The signed test catches zero and lengths from 0x80000000 up, so these report an invalid
    // size, while a smaller length beyond the cap reports out of memory.
    if (static_cast<int32_t>(size) <= 0) return ADSERR_DEVICE_INVALIDWATCHSIZE;
    if (size > kMaxNotificationBuffer) return ADSERR_DEVICE_NOMEMORY;
    client = new (std::nothrow) CAdsWatchClient(addr, this);
    if (!client) return ADSERR_DEVICE_NOMEMORY;
    if (!client->ReSizeBuf(size)) {
      delete client;
      return ADSERR_DEVICE_NOMEMORY;
    }
    at = clients->NextFree();
    clients->SetAtGrow(at, client);
    // Reading the element back shows whether the array could take the client. If not, the list
    // does not own it and it must be deleted here.
    if (clients->GetAt(at) != client) {
      delete client;
      return ADSERR_DEVICE_NOMEMORY;
    }
    fresh = true;
  }
  // A fresh client that gets no watch does not stay.
  auto drop = [&](int rc) {
    // A client that existed before keeps its place and its other watches when the new one fails.
    if (fresh) {
      clients->RemoveAt(at);
      delete client;
    }
    return rc;
  };

  uint32_t h = GetUniqueHandle();
  if (h == 0) return drop(ADSERR_DEVICE_NOMOREHDLS);
  int rc = client->AddWatch(h, invokeId, group, offset, attrib, ovFactor, elementSize);
  if (rc) return drop(rc);
  handle = h;

  // Watches of one client with the same maximum delay share their due points.
  if (attrib.nTransMode == kModeServerCycle || attrib.nTransMode == kModeServerCycle2) {
    // The new watch is taken to be the last entry, so AddWatch must append.
    CAdsWatchEntry& added = client->Entry(client->GetCount() - 1);
    for (int i = 0; i < client->GetCount(); ++i) {
      CAdsWatchEntry& e = client->Entry(i);
      // The first entry with the same delay wins. With delays 10, 20 and a new 20, the times come
      // from the second entry; without a match the loop reaches the new entry itself and changes
      // nothing.
      if (e.GetMaxDelay() != added.GetMaxDelay()) continue;
      added.SetStartTime(e.GetStartTime());
      added.SetLastTime(e.GetLastTime());
      break;
    }
  }
  return 0;
}

int CAdsWatchServerR3::AdsRemoveWatch(const AmsAddr_& addr, uint32_t handle) {
  if (!m_ppWatchLists) return ADSERR_DEVICE_NOTINIT;
  for (uint32_t k = 0; k < m_nWatchLists; ++k) {
    CAdsWatchClients* clients = m_ppWatchLists[k];
    if (!clients) continue;
    int at = clients->Find(addr);
    if (at < 0) continue;
    CAdsWatchClient* c = clients->Client(at);
    // The client may own the handle in another list, so a miss here continues the search.
    if (!c->RemoveWatch(handle)) continue;
    if (c->GetCount() == 0) {
      clients->RemoveAt(at);
      delete c;
    }
    return 0;
  }
  return ADSERR_DEVICE_NOTIFYHNDINVALID;
}

void CAdsWatchServerR3::AdsAddDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId,
                                                    uint32_t group, uint32_t offset,
                                                    AdsNotificationAttrib attrib) {
  // Only these two groups become watches here; the rest go to the base class.
  if (group != ADSIGRP_SYM_VALBYHND && group != ADSIGRP_SYM_VERSION) {
    CAds::AdsAddDeviceNotificationInd(source, invokeId, group, offset, attrib);
    return;
  }
  uint32_t handle = 0;
  int result = 0;
  uint32_t ovFactor = 0, elementSize = 0;
  if (group == ADSIGRP_SYM_VALBYHND) {
    if (!m_pSymbolData) {
      result = ADSERR_DEVICE_SYMBOLNOTFOUND;
    } else if ((offset >> 24) != m_nSymVersion) {
      // The top byte of a handle carries the symbol version: 0x03000005 is valid only while
      // m_nSymVersion is 3, so handles from an earlier version are refused.
      result = ADSERR_DEVICE_SYMBOLVERSIONINVALID;
    } else if (offset & ADS_HANDLE_DYNAMIC) {
      AdsDynSymbolArrayEntry* d = AdsGetDynSymbolArrayEntry(offset);
      if (!d || d->refCount == 0) {
        result = ADSERR_DEVICE_INVALIDOFFSET;
      } else if (!d->pSymbol) {
        // The entry is still referenced but has no symbol at present, which gets its own error,
        // distinct from an unknown handle.
        result = ADSERR_DEVICE_SYMBOLNOTACTIVE;
      } else {
        ovFactor = d->ovElements;
        elementSize = d->ovElementSize;
      }
    } else if ((offset & ADS_HANDLE_NUMBER_MASK) >= m_nStaticHandles) {
      result = ADSERR_DEVICE_INVALIDOFFSET;
    }
  }
  if (result == 0)
    result = AdsAddWatch(source, invokeId, group, offset, attrib, handle, ovFactor, elementSize);
  // Failed checks are answered here too, with handle 0.
  AdsAddDeviceNotificationRes(source, invokeId, static_cast<uint32_t>(result), handle);
}

void CAdsWatchServerR3::AdsDelDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId,
                                                    uint32_t handle) {
  AdsDelDeviceNotificationRes(source, invokeId,
                              static_cast<uint32_t>(AdsRemoveWatch(source, handle)));
}

void CAdsWatchServerR3::AdsDeviceNotificationCon(const AmsAddr_& source, uint32_t,
                                                 uint32_t result) {
  // A confirmation without an error reports nothing undelivered.
  if (!m_ppWatchLists || result == 0) return;
  for (uint32_t k = 0; k < m_nWatchLists; ++k) {
    CAdsWatchClients* clients = m_ppWatchLists[k];
    if (!clients) continue;
    int at = clients->Find(source);
    if (at < 0) continue;
    CAdsWatchClient* c = clients->Client(at);
    // A full mailbox keeps the client as long as IncreaseDelay accepts; a different error, or a
    // refused increase, leads to the removal below.
    if (result == AMSERR_MAILBOX_FULL && c->IncreaseDelay()) return;
    clients->RemoveAt(at);
    delete c;
    return;
  }
}

// Finding a client is enough, since clients are removed when their last watch goes.
bool CAdsWatchServerR3::HasNotifications(const AmsAddr_& addr) {
  if (!m_ppWatchLists) return false;
  for (uint32_t k = 0; k < m_nWatchLists; ++k)
    if (m_ppWatchLists[k] && m_ppWatchLists[k]->Find(addr) >= 0) return true;
  return false;
}
