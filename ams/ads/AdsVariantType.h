// AdsVariantType: a self-describing ADS value of the library's API. It carries a type GUID, a
// length, an element count, an ADS data-type id and the data itself: inline up to 8 bytes, on the
// heap beyond. Base-type GUIDs start with the word 0x18071995 and end in a base-type code; a text
// value has 1 in byte 11 and its length (without NUL) in bytes 12 to 15, most significant first.
#pragma once

#include <cstdint>

#include "platform/OsUserGuid.h"

class AdsVariantType {
 public:
  // First word of every base-type and text GUID.
  static constexpr uint32_t kGuidMagic = 0x18071995;
  // Base-type code of the boolean GUID.
  static constexpr uint8_t kBoolCode = 30;
  // Flags.
  static constexpr uint8_t kOnHeap = 0x01;
  static constexpr uint8_t kOwned = 0x02;
  // ADS data-type ids.
  static constexpr uint8_t kIdNone = 0, kIdInt16 = 2, kIdInt32 = 3, kIdReal32 = 4, kIdReal64 = 5,
                           kIdBool = 11, kIdInt8 = 16, kIdUInt8 = 17, kIdUInt16 = 18,
                           kIdUInt32 = 19, kIdInt64 = 20, kIdUInt64 = 21, kIdString = 30,
                           kIdBigType = 65;

  AdsVariantType();
  AdsVariantType(const AdsVariantType& other);
  AdsVariantType& operator=(const AdsVariantType& other);
  ~AdsVariantType();

  // Scalar setters: without keep, owned heap data is freed and the value cleared first. A setter
  // for the type the value already has only stores the new data.
  void set_uint8(uint8_t v, bool keep = false);
  void set_int8(int8_t v, bool keep = false);
  void set_uint16(uint16_t v, bool keep = false);
  void set_int16(int16_t v, bool keep = false);
  void set_uint32(uint32_t v, bool keep = false);
  void set_int32(int32_t v, bool keep = false);
  void set_uint64(uint64_t v, bool keep = false);
  void set_int64(int64_t v, bool keep = false);
  void set_float(float v, bool keep = false);
  void set_double(double v, bool keep = false);
  void set_bool(bool v, bool keep = false);
  // A text; the stored length includes the NUL. False when the text is too long to describe.
  bool set_string(const char* text, bool keep = false);

  // Any type; the id follows from the GUID. More than 8 bytes go to a new owned heap buffer,
  // copied from data or zeroed without data. False when that buffer cannot be had.
  bool set(const GUID& guid, uint32_t length, const void* data, uint16_t count, bool keep = false);
  // Copies type, length, count and data of other. noData copies the description only;
  // clearUnused zeroes the inline bytes behind a short value; noAlloc is honoured only for
  // values of at most 8 bytes (longer ones always get their own buffer).
  bool set(const AdsVariantType& other, bool keep, bool noData = false, bool clearUnused = false,
           bool noAlloc = false);

  bool as_bool() const;
  int8_t as_int8() const;
  uint8_t as_uint8() const;
  int16_t as_int16() const;
  uint16_t as_uint16() const;
  int32_t as_int32() const;
  uint32_t as_uint32() const;
  int64_t as_int64() const;
  uint64_t as_uint64() const;
  float as_float() const;
  double as_double() const;
  // The text of a text value (NUL-terminated), else none.
  const char* as_string() const;
  bool is_signed() const;

  bool operator==(const AdsVariantType& other) const;
  bool operator!=(const AdsVariantType& other) const { return !(*this == other); }

  // Makes the value an array of n elements of its element size; new elements are zeroed. False
  // (value unchanged) when the size does not fit or memory is short.
  bool set_array(uint16_t n);
  void clear();
  void clear_unused();
  // Forgets the heap pointer without freeing it; true when it was owned.
  bool set_pointer_missing();

  const GUID& guid() const { return m_guid; }
  uint32_t length() const { return m_length; }
  uint16_t count() const { return m_count; }
  uint8_t ads_type() const { return m_adsType; }
  uint8_t flags() const { return m_flags; }
  // The data bytes, or none when a value over 8 bytes has no buffer.
  const uint8_t* data() const;

  // The id a GUID stands for (length 0 gives none).
  static uint8_t IdFromGuid(const GUID& guid, uint32_t length);
  static GUID BaseGuid(uint8_t code);

 private:
  void SetScalar(uint8_t code, uint8_t id, const void* v, uint32_t n, bool keep);
  // Loads a scalar: an integer (signed or not) or a floating value; false for no scalar.
  bool Load(int64_t& i, uint64_t& u, double& d, int& kind) const;
  template <typename T>
  T AsInt() const;

  GUID m_guid;
  uint32_t m_length;
  uint16_t m_count;
  uint8_t m_adsType;
  uint8_t m_flags;
  union {
    uint8_t bytes[8];
    uint8_t* heap;
  } m_data;
};

static_assert(sizeof(AdsVariantType) == 32);
