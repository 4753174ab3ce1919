// CAdsLogMessage: the builder of one ADS log message. A message is the 48-byte AdsLogHeader, a
// payload and one byte 0; it travels as the stream of an ADS DeviceNotification request to the
// logger port. The payload holds either a printf-style format text (with its 0) followed by the
// packed arguments, or only the packed arguments of a message whose text is looked up by id.
// Arguments are packed back to back without alignment:
//   int (and %c, %*)   4 bytes              type code "%d" ("%c" for Add(char))
//   double             8 bytes              "%f"
//   64-bit value       8 bytes              "%p"
//   %q                 a length byte, then that many bytes   "%q"
//   text               the text and its 0   "%s"
// The type list holds two characters per argument, at most 32 characters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ams/defs/AdsDef.h"

#pragma pack(push, 1)
struct AdsLogHeader {
  uint32_t reserved0;
  int64_t timeStamp;  // FILETIME count, UTC
  uint32_t reserved1;
  uint32_t reserved2;
  uint32_t cbPayload;
  uint32_t msgCtrl;
  char deviceName[16];  // NUL-padded; a name of exactly 16 characters has no terminator
  uint32_t msgId;       // 0 for messages that carry their format text
};
#pragma pack(pop)
static_assert(sizeof(AdsLogHeader) == 48);
static_assert(offsetof(AdsLogHeader, cbPayload) == 20 && offsetof(AdsLogHeader, msgId) == 44);

class CAdsLogMessage {
 public:
  static constexpr uint32_t kInlineSize = 256;
  static constexpr uint32_t kInlineCapacity = 254;
  static constexpr uint32_t kTypeListSize = 32;

  CAdsLogMessage();
  CAdsLogMessage(uint32_t flags, uint32_t id);
  // A size above 254 places the payload in a heap block of that capacity (inline when no memory).
  CAdsLogMessage(uint32_t flags, uint32_t id, uint32_t size);
  CAdsLogMessage(const CAdsLogMessage& other);
  CAdsLogMessage& operator=(const CAdsLogMessage& other);
  ~CAdsLogMessage();

  void AssignFrom(const CAdsLogMessage& other);
  // True when the capacity is at least n, or after moving to a block of capacity n.
  bool Reserve(uint32_t n);
  bool IsGrown() const { return m_start != m_inline; }

  bool Add(int v);
  bool Add(long long v);
  bool Add(double v);
  bool Add(const char* text);
  bool Add(char c);
  bool Add(unsigned char n, const void* data);
  // Untyped additions: the 8 bytes of a pointer value, or n raw bytes.
  bool Add(void* p);
  bool Add(const void* data, uint32_t n);

  bool SetDeviceName(const char* name);
  void SetTimeStamp(long long t) { m_head.timeStamp = t; }

  // Header, payload and the terminating 0 byte.
  uint32_t GetDataSize() const { return m_head.cbPayload + sizeof(AdsLogHeader) + 1; }
  uint32_t GetPayloadSize() const { return m_head.cbPayload; }
  uint32_t GetCapacity() const { return static_cast<uint32_t>(m_end - m_start - 1); }
  const char* GetFormatString() const { return m_types; }
  AdsLogHeader& GetAdsLogHeader() { return m_head; }
  uint8_t* GetDataPtr() { return m_start; }
  uint8_t* GetDataAddr() { return m_start; }

  // The header and payload as one contiguous block of GetDataSize() bytes.
  AdsNotificationStream* SyncStream();
  operator AdsNotificationStream&() { return *SyncStream(); }
  operator AdsNotificationStream*() { return SyncStream(); }

 private:
  bool Append(const void* data, uint32_t n, const char* code, uint32_t typeRoom);
  void FreeBlock();
  void Clear();

  AdsLogHeader m_head;
  uint8_t m_inline[kInlineSize];  // directly behind the header: the contiguous stream
  uint8_t* m_pos;
  uint8_t* m_start;
  uint8_t* m_end;
  char m_types[kTypeListSize + 1];
};
