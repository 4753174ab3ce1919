// Validation interfaces of the event logger's settings objects, and the result object that a
// validation hands out: valid or not, with a description text.
#pragma once

#include <string>

#include "eventlogger/base/MvUnknown.h"

namespace MvEventLoggerCommon {

inline constexpr _GUID IID_IMvValidation{
    0x5d5bfa1d, 0xe5f3, 0x4672, {0x8e, 0x85, 0x56, 0xeb, 0x14, 0xc2, 0x03, 0x11}};
inline constexpr _GUID IID_IMvValidationResult{
    0xa72722e1, 0x3a6b, 0x40a5, {0xa0, 0x23, 0xbc, 0x49, 0x6d, 0x82, 0xba, 0x2c}};

class IMvValidationResult : public IMvUnknown {
 public:
  virtual int32_t IsValid(bool& valid) = 0;
  // Copies the description into `buffer` (size in, copied size out); 24 when cut short.
  virtual int32_t GetDescription(char* buffer, uint32_t& size) = 0;
  virtual const char* GetDescriptionData() = 0;
  virtual ~IMvValidationResult() = default;
};

class IMvValidation : public IMvUnknown {
 public:
  virtual int32_t Validate(bool& valid, IMvValidationResult** result) = 0;

 protected:
  ~IMvValidation() = default;
};

class MvValidationResult
    : public MvSingleInterfaceObject<IMvValidationResult, IID_IMvValidationResult> {
 public:
  MvValidationResult(const std::string& description, bool valid)
      : m_description(description), m_valid(valid) {}

  int32_t IsValid(bool& valid) override {
    valid = m_valid;
    return MV_S_OK;
  }
  int32_t GetDescription(char* buffer, uint32_t& size) override;
  const char* GetDescriptionData() override { return m_description.c_str(); }
  void Set(const std::string& description, bool valid) {
    m_description = description;
    m_valid = valid;
  }

 private:
  std::string m_description;
  bool m_valid;
};

}  // namespace MvEventLoggerCommon
