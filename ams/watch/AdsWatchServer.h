// CAdsWatchServerR3: the ADS symbol and watch server that every ADS server endpoint inherits. It
// takes over the Read, Write, ReadWrite and notification indications of its own index groups
// (0xF003 to 0xF016, 0xF080, 0xF083, 0xF090) and hands every other group to the CAds base, which
// the derived server overrides in turn.
//
// It keeps a symbol table that a producer downloads as one block (Write 0xF00D), with static
// handles for its symbols; dynamic entries drawn from pools for handles on parts of symbols; and
// watch lists of device notifications. Handles: bits 24-31 the symbol version, bit 23 set for a
// dynamic handle, bits 0-22 the handle-table index or the dynamic number.
//
// The work is split by concern: AdsWatchServer.cpp (construction, dispatch of the indications,
// hooks), AdsWatchServerHandles.cpp (resolution of handles, access by handle, release),
// AdsWatchServerSymbols.cpp (table download, upload, release), AdsWatchServerNames.cpp (lookups
// by name, dynamic entries and pools), AdsWatchServerSymbolInfo.cpp (symbol entry by name),
// AdsWatchServerOnlineChange.cpp (online change), AdsWatchServerWatches.cpp (watch lists and
// notifications, with the clients in AdsWatchClient.cpp), AdsWatchServerSumRead.cpp (sum reads)
// and AdsWatchServerTypes.cpp (type helpers).
//
// Threads: the indications run on the receive thread of the derived endpoint's port; the tables,
// lists and scratch area rely on that one thread. The critical section guards only single-bit
// access of static symbols in AdsGetWatchValue and AdsSetWatchValue.
#pragma once

#include <cstdint>

#include "ams/ads/Ads.h"
#include "ams/watch/AdsSymbolDef.h"
#include "platform/OsUserBase.h"

class CAdsLog;
class CAdsWatchClients;

// True for a non-null pointer.
inline bool IsPointerValid(const void* p) { return p != nullptr; }
// Byte offset of a data-type entry inside the table's copied data-type entries.
uint32_t CalcGetSetFuncEntryOffs(const AdsDatatypeEntry* entry, const MvAdsSymbolData* table);
// The data-type entry at that offset, or none when the offset is not below the data-type bytes.
const AdsDatatypeEntry* GetGetSetFuncEntry(uint32_t offset, const MvAdsSymbolData* table);

class CAdsWatchServerR3 : public CAds {
 public:
  // Size of the scratch area (answers of 0xF003 and 0xF011, lookup keys).
  static constexpr uint32_t kScratchSize = 1000;
  // Most bytes that pools 1 to 7 of one table may take together.
  static constexpr uint64_t kMaxPoolBytes = 64u << 20;
  // Default buffer size of a new notification client.
  static constexpr uint32_t kDefaultNotificationBuffer = 4096;
  // Largest notification buffer a client may ask for; beyond it AddDeviceNotification answers
  // 1802.
  static constexpr uint32_t kMaxNotificationBuffer = 1u << 20;

  CAdsWatchServerR3();
  ~CAdsWatchServerR3() override;
  CAdsWatchServerR3(const CAdsWatchServerR3&) = delete;
  CAdsWatchServerR3& operator=(const CAdsWatchServerR3&) = delete;

  // Watches and value access.
  virtual int AdsAddWatch(const AmsAddr_& addr, uint32_t invokeId, uint32_t group, uint32_t offset,
                          const AdsNotificationAttrib& attrib, uint32_t& handle, uint32_t ovFactor,
                          uint32_t elementSize);
  virtual int AdsRemoveWatch(const AmsAddr_& addr, uint32_t handle);
  virtual int AdsGetWatchValue(uint32_t group, uint32_t offset, uint32_t& length, void* buffer);
  virtual int AdsSetWatchValue(uint32_t group, uint32_t offset, uint32_t length,
                               const void* buffer);
  virtual int AdsGetWatchPropValue(uint32_t group, uint32_t offset, uint32_t& length, void* buffer);
  virtual int AdsSetWatchPropValue(uint32_t group, uint32_t offset, uint32_t length,
                                   const void* buffer);
  // The current time in the server's units (100-ns _FILETIME counts for the endpoints).
  virtual int AdsGetTime(long long& time) = 0;
  virtual uint32_t GetTimeBase();
  virtual void SetTimeBase(uint32_t timeBase);
  virtual uint32_t AdsGetWatchCycleTime();
  // Makes lists + 1 watch-list slots and stores the time base.
  virtual int InitWatchServer(uint32_t timeBase, uint32_t lists);
  virtual int IncreaseWatchServerLists(uint32_t lists);
  virtual int ShutdownWatchServer();
  // One pass over watch list `list` (time 0: now): 0, 1800 while a download runs, 1803 for a
  // list beyond the lists, 1816 without lists.
  int AdsUpdateWatches(long long time, uint32_t list);
  // Whether some watch list has a client with that address (0xF090).
  bool HasNotifications(const AmsAddr_& addr);
  virtual int AdsReadWriteSumUpRes(uint32_t invokeId, uint32_t result, uint32_t length,
                                   const void* data);
  // Directly addressable memory of a variable, or none; may correct the length. Base: none.
  virtual void* AdsInterpretGroupOffsetLength(uint32_t group, uint32_t offset, uint32_t& length);

  // Symbol table.
  virtual MvAdsSymbolData* AllocSymbolData(const AdsSymbolUpAndDownloadHeader2& header,
                                           const uint8_t* symbols, const uint8_t* datatypes);
  virtual void FreeSymbolData(MvAdsSymbolData*& table);
  virtual int AdsSymbolDownload(MvAdsSymbolData*& table);
  virtual int AdsSymbolUpload(uint32_t index, const void*& data, uint32_t& length);
  virtual void AdsClearSymbols();
  virtual int AdsDatatypeUpload(uint32_t index, const void*& data, uint32_t& length);

  // Type helpers: each name form returns the characters written, 0 for failure.
  virtual int AdsGenerateSymbolName(const AdsDatatypeEntry* type, uint32_t offset, uint32_t size,
                                    const AdsDatatypeEntry* stopType, char* buffer,
                                    uint32_t bufferSize, const AdsDatatypeArrayEntry* types,
                                    bool exact, uint32_t memberIndex, uint32_t memberMultiplier);
  virtual int AdsGenerateSymbolName(uint32_t group, uint32_t offset, uint32_t size, char* buffer,
                                    uint32_t bufferSize);
  virtual int AdsGenerateSymbolName(const AdsSymbolEntry* symbol, uint32_t group, uint32_t offset,
                                    uint32_t size, uint32_t nameLength,
                                    const AdsDatatypeEntry* stopType, char* buffer,
                                    uint32_t bufferSize, const AdsDatatypeArrayEntry* types,
                                    uint32_t memberIndex, uint32_t memberMultiplier);
  virtual int AdsGenerateSymbolName(const AdsDynSymbolArrayEntry* entry, char* buffer,
                                    uint32_t bufferSize, const AdsDatatypeArrayEntry* types);

  // Names, dynamic entries and pools.
  virtual const AdsDatatypeEntry* AdsGetTypeByName(const char* name,
                                                   const AdsDatatypeArrayEntry* array,
                                                   uint32_t count);
  virtual AdsDynSymbolArrayEntry* AdsGetDynSymbolArrayEntry(uint32_t handle);
  virtual uint32_t AdsSearchSymbol(const char* name, uint32_t length, int& error);
  virtual AdsDynSymbolArrayEntry* AdsParseSymbol(AdsSymbolArrayEntry* record, const char* name,
                                                 const char* typeName, const char* rest,
                                                 uint32_t group, uint32_t offset, int& error);
  virtual bool AdsCalcArrayOffs(uint32_t dimensions, uint32_t elementSize,
                                const AdsDatatypeArrayInfo* arrayInfo, const int32_t* indices,
                                uint32_t& offset);
  virtual bool AdsCalcArrayDim(uint32_t linearIndex, uint32_t dimensions, uint32_t size,
                               const AdsDatatypeArrayInfo* arrayInfo, int32_t* indices);
  virtual int AdsReleaseHandle(uint32_t handle);
  virtual void AdsIncreaseDynSymPool();
  virtual const AdsSymbolEntry* AdsGetSymbolByName(const char* name);

  // Hooks of derived servers.
  virtual CAdsLog* GetAdsLog();
  virtual void SafeSymbolVersionToRegistry();
  virtual uint32_t AdsGetAlignedSize(const AdsDatatypeEntry* type, uint32_t pack);
  virtual uint32_t AdsGetAlignment(const AdsDatatypeEntry* type, uint32_t pack);
  virtual int AdsAlignDatatype(const AdsDatatypeEntry* type, void* destination, const void* source,
                               uint32_t packDestination, uint32_t packSource);
  virtual int AdsAlignDatatype2(const AdsDatatypeEntry* item, void* destination, const void* source,
                                uint32_t packDestination, uint32_t packSource,
                                uint32_t& destinationOffset, uint32_t& sourceOffset,
                                uint32_t& pending);
  virtual const AdsDatatypeEntry* AdsGetTypeBySymbolAddress(uint32_t group, uint32_t offset,
                                                            uint32_t wanted, bool byOffset);
  virtual const AdsDatatypeEntry* AdsGetTypeBySymbolAddress(const AdsDatatypeEntry* type,
                                                            uint32_t offset, uint32_t wanted,
                                                            bool byOffset);
  virtual bool SymbolsAvailable();
  // Bracket every value copy that is not 1, 2 or 4 bytes long; empty in the base.
  virtual void AdsLock();
  virtual void AdsUnlock();
  // Memory of the dynamic-entry pools 1 to 7 (zeroed); the process heap in the base.
  virtual void* AdsAllocPool(uint32_t bytes);
  virtual void AdsFreePool(void* pool);
  virtual void* AdsAllocSymbols(uint32_t size);
  virtual void AdsFreeSymbols(void* block);

  // CAds indications, responses and confirmations taken over for the server's groups.
  void AdsWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                   uint32_t length, void* data) override;
  void AdsReadInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                  uint32_t length) override;
  void AdsReadWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                       uint32_t readLength, uint32_t writeLength, void* data) override;
  void AdsAddDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                                   uint32_t offset, AdsNotificationAttrib attrib) override;
  void AdsDelDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId,
                                   uint32_t handle) override;
  int AdsWriteRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result) override;
  int AdsReadRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result, uint32_t length,
                 const void* data) override;
  int AdsReadWriteRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result, uint32_t length,
                      const void* data) override;
  void AdsWriteCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result) override;
  void AdsReadCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result, uint32_t length,
                  void* data) override;
  void AdsDeviceNotificationCon(const AmsAddr_& source, uint32_t invokeId,
                                uint32_t result) override;

  // Whether the server answers this index group itself. A derived server that serves no symbol or
  // watch groups on its port hands such groups to the CAds base in its own indications.
  static bool IsWatchServerGroup(uint32_t group) {
    return (group >= ADSIGRP_SYM_HNDBYNAME && group <= ADSIGRP_SYM_DEREF_REFERENCE) ||
           group == ADSIGRP_SUMUP_READ || group == ADSIGRP_SUMUP_READEX ||
           group == ADSIGRP_HAS_NOTIFICATIONS;
  }

  // The next notification handle (the counter is incremented).
  uint32_t GetUniqueHandle() { return m_nNextNotificationHandle++; }
  uint8_t GetSymbolVersion() const { return m_nSymVersion; }

 protected:
  // Outcome of resolving a handle to its value.
  struct Resolved {
    uint8_t* addr = nullptr;  // none when the hook gave no address
    uint32_t size = 0;
    int bit = -1;  // bit number of a one-bit value, else -1
    bool readOnly = false;
    AdsSymbolArrayEntry* record = nullptr;  // static handle
    AdsDynSymbolArrayEntry* dyn = nullptr;  // dynamic handle
  };
  // Resolves a handle for access (Read, Write, the watch values and 0xF012); 0 or an error.
  // notFound is the answer for a missing or unreferenced dynamic entry. With needAddress a
  // dynamic entry without an address answers 1798 as well (else r.addr stays none).
  int ResolveHandle(uint32_t handle, Resolved& r, uint32_t notFound, bool needAddress);

  // Answers of the server's groups, one per service family.
  // Read 0xF005; with readWrite answered as a ReadWrite response (0xF004).
  void ReadValueByHandle(const AmsAddr_& source, uint32_t invokeId, uint32_t handle,
                         uint32_t length, bool readWrite = false);
  void WriteValueByHandle(const AmsAddr_& source, uint32_t invokeId, uint32_t handle,
                          uint32_t length, const void* data);
  void WriteReleaseHandle(const AmsAddr_& source, uint32_t invokeId, uint32_t offset,
                          uint32_t length, const void* data);
  void ReadAddressByHandle(const AmsAddr_& source, uint32_t invokeId, uint32_t handle);
  void WriteSymbolDownload(const AmsAddr_& source, uint32_t invokeId, uint32_t length,
                           const void* data);
  void ReadSymbolUpload(const AmsAddr_& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                        uint32_t length);
  void ReadSymbolUploadInfo(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                            uint32_t length);
  // ReadWrite by name (0xF003, 0xF004, 0xF007, 0xF009, 0xF011).
  void ReadWriteByName(const AmsAddr_& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                       uint32_t readLength, uint32_t writeLength, void* data);
  // ReadWrite sum reads and the has-notifications query (0xF080, 0xF083, 0xF090).
  void ReadWriteWatches(const AmsAddr_& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                        uint32_t readLength, uint32_t writeLength, void* data);
  // Online change of a download whose flag is set while an old table exists (the new table is
  // installed, its pool-0 entries are on the free list, oldInactive holds the old table's
  // inactive entries); 0 or 1802.
  int AdsSymbolDownloadOnlineChange(MvAdsSymbolData* oldTable, AdsDynLink* oldInactive);
  // Static and pool-0 numbering of an online change: surviving symbols keep their handles.
  void NumberOnlineChange(MvAdsSymbolData* oldTable, MvAdsSymbolData* table);
  // Takes the pool-0 entry of a handle's number off the free list (in-use + 1), or none.
  AdsDynSymbolArrayEntry* TakeNumberedEntry(uint32_t handle);
  // Puts an entry on the inactive list with no location, record, type or steps.
  void MakeInactive(AdsDynSymbolArrayEntry* entry, uint32_t refCount);
  // ReadWrite 0xF009: the symbol entry of a path (static, or built for a dynamic entry).
  void ReadSymbolInfoByName(const AmsAddr_& source, uint32_t invokeId, uint32_t readLength,
                            uint32_t writeLength, const char* path);
  // The symbol record of a whole name (upper-cased in the scratch area), or none.
  AdsSymbolArrayEntry* LookupSymbol(const char* name, uint32_t length);
  // Takes the head of the free list (reference count + 1, cleared, on a list of its own); none
  // with 1814 in error when the list is empty.
  AdsDynSymbolArrayEntry* TakeDynEntry(bool arrayLeaf, int& error);
  // Gives an entry its symbol record and links it at the head of the record's dynamic list.
  void LinkDynEntry(AdsSymbolArrayEntry* record, AdsDynSymbolArrayEntry* entry);
  // A pointer or reference step to the type named target, with the rest of the path after it.
  AdsDynSymbolArrayEntry* ParseDereference(AdsSymbolArrayEntry* record, const char* name,
                                           const char* target, const char* after,
                                           uint32_t stepGroup, uint32_t group, uint32_t offset,
                                           int& error);
  // The index form "[i,j,...]" on an array type; the leaf gets entryType as its data type.
  AdsDynSymbolArrayEntry* ParseIndices(AdsSymbolArrayEntry* record, const char* name,
                                       const AdsDatatypeEntry* type,
                                       const AdsDatatypeEntry* entryType, const char* rest,
                                       uint32_t group, uint32_t offset, int& error);
  // Confirmation of the server's pool request.
  void AdsIncreaseDynSymPoolCon(uint32_t result, uint32_t length, const void* data);

  // Numbers a freshly installed table as a first download: new version, static handles in
  // download order, pool-0 handles.
  void NumberFirstDownload(MvAdsSymbolData* table);
  // Moves a list's entries onto another list's tail (the source stays empty).
  static void ListInit(AdsDynLink* head);
  static void ListAppend(AdsDynLink* head, AdsDynLink* link);
  static void ListUnlink(AdsDynLink* link);
  // Reports a message of type 17, 18 or 20 to the sink of GetAdsLog(), when there is one.
  void Report(uint32_t type, const char* text);
  // Copies a value: single loads and stores for 1, 2 and 4 bytes, else between AdsLock and
  // AdsUnlock.
  void CopyValue(void* dst, const void* src, uint32_t n);

  uint32_t m_nStaticHandles;
  uint8_t m_nSymVersion;
  uint32_t m_nDynSymbolsInUse;
  uint32_t m_nDynSymbolsInactive;
  uint32_t m_bPoolRequestPending;
  uint32_t m_bDownloadRunning;
  uint32_t m_nOnlineChanges;
  MvAdsSymbolData* m_pSymbolData;
  AdsDynLink m_freeList;
  AdsDynLink m_inactiveList;
  // Guards the bits of a symbol value that a bit handle reads or writes (a read-modify-write).
  OS_USER_CRITICAL_SECTION m_cs;
  uint32_t m_nNextNotificationHandle;
  CAdsWatchClients** m_ppWatchLists;
  uint32_t m_nWatchLists;
  uint32_t m_nTimeBase;
  uint8_t m_scratch[kScratchSize];
  uint32_t m_nDefaultNotificationBuffer;
};
