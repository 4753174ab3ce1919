// The 18 kinds of comparison items of the event filter. Each reads one property of the event
// record (or of the value provider), compares it with its constant and renders itself as an SQL
// condition over the history's ExportView. Sixteen differ only in their field, which is data
// (FilterField); the time stamp and the JSON attribute carry a member of their own.
#pragma once

#include <cstring>
#include <sstream>
#include <string>
#include <type_traits>

#include "eventlogger/filters/BinaryExpression.h"

namespace MvEventLoggerCommon {

// First 32-bit field of the class GUID of events that belong to an EtherCAT device.
constexpr uint32_t kEtherCATDeviceClass = 0x28111931;

// One property of an event that a comparison item reads, as data: the item's key in a filter
// stream, its ExportView column, the SQL term compared with the constant and the reader of the
// event's value.
// T is the type of the item's constant, E that of the event's value (a flag is read as its byte).
template <class T, class E = T>
struct FilterField {
  using Type = T;
  using Event = E;
  const char* key;
  const char* column;
  const char* sql;
  // The event's value (or the value provider's); false where the event has none, which makes
  // the item false whatever its operator.
  bool (*read)(const MvEventEntity* event, const IMvEventFilterItem* values, E& out);
  // The whole SQL condition where it is not "<sql><operator><constant>"; null otherwise.
  void (*where)(std::stringstream& sql, int16_t op, const T& constant) = nullptr;
};

// The comparison with the item's constant and the SQL text of each type of constant: numbers
// compared as numbers (flags as 0 and 1), GUIDs by their bytes, texts by the string operators.
bool CompareField(int16_t op, const uint16_t& constant, const uint16_t& field);
bool CompareField(int16_t op, const int16_t& constant, const int16_t& field);
bool CompareField(int16_t op, const uint32_t& constant, const uint32_t& field);
bool CompareField(int16_t op, const uint64_t& constant, const uint64_t& field);
bool CompareField(int16_t op, const bool& constant, const uint8_t& field);
bool CompareField(int16_t op, const _GUID& constant, const _GUID& field);
bool CompareField(int16_t op, const std::string& constant, const std::string& field);
// Appends the operator and the constant (a string comparison renders its own operator).
void AppendCondition(std::stringstream& sql, int16_t op, uint16_t constant);
void AppendCondition(std::stringstream& sql, int16_t op, int16_t constant);
void AppendCondition(std::stringstream& sql, int16_t op, uint32_t constant);
void AppendCondition(std::stringstream& sql, int16_t op, uint64_t constant);
void AppendCondition(std::stringstream& sql, int16_t op, bool constant);
void AppendCondition(std::stringstream& sql, int16_t op, const _GUID& constant);
void AppendCondition(std::stringstream& sql, int16_t op, const std::string& constant);

// The comparison item of a field.
template <const auto& Field>
class FieldExpression
    : public BinaryExpression<FieldExpression<Field>,
                              typename std::remove_cvref_t<decltype(Field)>::Type> {
  using T = typename std::remove_cvref_t<decltype(Field)>::Type;
  using Base = BinaryExpression<FieldExpression<Field>, T>;

 public:
  static constexpr const char* kKey = Field.key;
  static constexpr const char* kColumn = Field.column;
  using Base::Base;
  bool Compare(int16_t op, const T& value, const MvEventEntity* event,
               const IMvEventFilterItem* values) const override {
    typename std::remove_cvref_t<decltype(Field)>::Event field{};
    return Field.read(event, values, field) && CompareField(op, value, field);
  }
  void CreateWhereClause(std::stringstream& sql) const override {
    if (Field.where != nullptr) {
      Field.where(sql, this->m_operator, this->m_value);
      return;
    }
    sql << Field.sql;
    AppendCondition(sql, this->m_operator, this->m_value);
  }
};

// Readers of the properties that are not a plain member of the event record.
namespace FilterFieldRead {
bool SourceGuid(const MvEventEntity* e, const IMvEventFilterItem* values, _GUID& out);
bool SourceId(const MvEventEntity* e, const IMvEventFilterItem* values, uint32_t& out);
bool SourceName(const MvEventEntity* e, const IMvEventFilterItem* values, std::string& out);
// The 32-bit word 1, 2 or 3 of the class GUID of an EtherCAT device event.
template <int Word>
bool EtherCATWord(const MvEventEntity* e, const IMvEventFilterItem*, uint32_t& out) {
  if (e->eventClass.Data1 != kEtherCATDeviceClass) return false;
  std::memcpy(&out, reinterpret_cast<const uint8_t*>(&e->eventClass) + 4 * Word, 4);
  return true;
}
void IsEtherCATDeviceEventWhere(std::stringstream& sql, int16_t op, const uint32_t&);
void IsWaitForConfirmationWhere(std::stringstream& sql, int16_t op, const bool& constant);
}  // namespace FilterFieldRead

// The fields. A member of the record is read in place.
#define MV_FILTER_MEMBER(member) \
  [](const MvEventEntity* e, const IMvEventFilterItem*, auto& out) { \
    out = e->member;                                                 \
    return true;                                                     \
  }
inline constexpr FilterField<uint16_t> kEventTypeField{"type", "Type", "Type",
                                                       MV_FILTER_MEMBER(eventType)};
inline constexpr FilterField<_GUID> kEventClassField{"eventClass", "EventClass", "EventClass",
                                                     MV_FILTER_MEMBER(eventClass)};
inline constexpr FilterField<uint32_t> kEventIdField{"eventId", "EventId", "EventId",
                                                     MV_FILTER_MEMBER(eventId)};
// Signed, as the history stores severities.
inline constexpr FilterField<int16_t> kSeverityField{"severity", "Severity", "Severity",
                                                     MV_FILTER_MEMBER(severity)};
inline constexpr FilterField<_GUID> kSourceGuidField{"sourceGuid", "SourceGuid", "sourceGuid",
                                                     FilterFieldRead::SourceGuid};
inline constexpr FilterField<uint32_t> kSourceIdField{"sourceId", "SourceId", "SourceId",
                                                      FilterFieldRead::SourceId};
inline constexpr FilterField<std::string> kSourceNameField{"sourceName", "SourceName",
                                                           "SourceName",
                                                           FilterFieldRead::SourceName};
// The first field of the class GUID.
inline constexpr FilterField<uint32_t> kIsEtherCATDeviceEventField{
    "isEtherCATDeviceEvent", "IsEtherCATDeviceEvent", "", MV_FILTER_MEMBER(eventClass.Data1),
    FilterFieldRead::IsEtherCATDeviceEventWhere};
inline constexpr FilterField<uint32_t> kDeviceVendorIdField{
    "etherCATDeviceVendorId", "EtherCATDeviceVendorId", "EtherCAT_VendorId(EventClass) ",
    FilterFieldRead::EtherCATWord<1>};
inline constexpr FilterField<uint32_t> kDeviceProductCodeField{
    "etherCATDeviceProductCode", "EtherCATDeviceProductCode", "EtherCAT_ProductCode(EventClass) ",
    FilterFieldRead::EtherCATWord<2>};
inline constexpr FilterField<uint32_t> kDeviceRevisionNoField{
    "etherCATDeviceRevisionNo", "EtherCATDeviceRevisionNo", "EtherCAT_RevisionNo(EventClass) ",
    FilterFieldRead::EtherCATWord<3>};
// Raised or waiting for confirmation.
inline constexpr FilterField<bool, uint8_t> kIsActiveField{
    "isActive", "IsActive", "IsActive",
    [](const MvEventEntity* e, const IMvEventFilterItem*, uint8_t& out) {
      out = e->raised != 0 || e->confirmationState == MvWaitForConfirmation;
      return true;
    }};
inline constexpr FilterField<bool, uint8_t> kIsRaisedField{
    "isRaised", "IsRaised", "IsRaised",
    MV_FILTER_MEMBER(raised)};
// The confirmation state is 2.
inline constexpr FilterField<bool, uint8_t> kIsWaitForConfirmationField{
    "isWaitForConfirmation", "ConfirmationState", "ConfirmationState",
    [](const MvEventEntity* e, const IMvEventFilterItem*, uint8_t& out) {
      out = e->confirmationState == MvWaitForConfirmation;
      return true;
    },
    FilterFieldRead::IsWaitForConfirmationWhere};
inline constexpr FilterField<uint16_t> kConfirmationStateField{
    "confirmationState", "ConfirmationState", "ConfirmationState",
    MV_FILTER_MEMBER(confirmationState)};
inline constexpr FilterField<uint32_t> kEventUniqueIdField{"uniqueId", "UniqueId", "UniqueId",
                                                           MV_FILTER_MEMBER(uniqueId)};
#undef MV_FILTER_MEMBER

using BinaryEventTypeExpression = FieldExpression<kEventTypeField>;
using BinaryEventClassExpression = FieldExpression<kEventClassField>;
using BinaryEventIdExpression = FieldExpression<kEventIdField>;
using BinarySeverityExpression = FieldExpression<kSeverityField>;
using BinarySourceGuidExpression = FieldExpression<kSourceGuidField>;
using BinarySourceIdExpression = FieldExpression<kSourceIdField>;
using BinarySourceNameExpression = FieldExpression<kSourceNameField>;
using BinaryIsEtherCATDeviceEventExpression = FieldExpression<kIsEtherCATDeviceEventField>;
using BinaryDeviceVendorIdExpression = FieldExpression<kDeviceVendorIdField>;
using BinaryDeviceProductCodeExpression = FieldExpression<kDeviceProductCodeField>;
using BinaryDeviceRevisionNoExpression = FieldExpression<kDeviceRevisionNoField>;
using BinaryIsActiveExpression = FieldExpression<kIsActiveField>;
using BinaryIsRaisedExpression = FieldExpression<kIsRaisedField>;
using BinaryIsWaitForConfirmationExpression = FieldExpression<kIsWaitForConfirmationField>;
using BinaryConfirmationStateExpression = FieldExpression<kConfirmationStateField>;
using BinaryEventUniqueIdExpression = FieldExpression<kEventUniqueIdField>;

// The two items with a member of their own besides the constant.

// time raised, confirmed or cleared
class BinaryTimeStampExpression : public BinaryExpression<BinaryTimeStampExpression, uint64_t> {
 public:
  static constexpr const char* kKey = "timeStamp";
  static constexpr const char* kColumn = "";
  using BinaryExpression::BinaryExpression;
  BinaryTimeStampExpression(IExpressionItemFactory* factory, uint64_t time, int16_t op,
                            uint16_t type)
      : BinaryExpression(factory, time, op), m_timeStampType(type) {}
  void OnClone(BinaryTimeStampExpression* copy) const override {
    copy->m_timeStampType = m_timeStampType;
  }
  void OnSerialize(IMvStreamWriter* writer) const override;
  void OnSerialize(IMvStreamReader* reader) override;
  uint16_t m_timeStampType = 0;  // MvEventTimeStampType
  bool Compare(int16_t op, const uint64_t& value, const MvEventEntity* event,
               const IMvEventFilterItem* values) const override;
  void CreateWhereClause(std::stringstream& sql) const override;
};

// JSON attribute, or the part the path selects
class BinaryJsonAttributeExpression
    : public BinaryExpression<BinaryJsonAttributeExpression, std::string> {
 public:
  static constexpr const char* kKey = "jsonAttribute";
  static constexpr const char* kColumn = "JsonAttribute";
  using BinaryExpression::BinaryExpression;
  BinaryJsonAttributeExpression(IExpressionItemFactory* factory, const std::string& path,
                                const std::string& value, int16_t op)
      : BinaryExpression(factory, value, op), m_path(path) {}
  void OnClone(BinaryJsonAttributeExpression* copy) const override { copy->m_path = m_path; }
  void OnSerialize(IMvStreamWriter* writer) const override;
  void OnSerialize(IMvStreamReader* reader) override;
  // The text that the path (a JSON Pointer) selects in a JSON text.
  std::string ExtractJson(const std::string& json) const;
  std::string m_path;  // empty: the whole attribute
  bool Compare(int16_t op, const std::string& value, const MvEventEntity* event,
               const IMvEventFilterItem* values) const override;
  void CreateWhereClause(std::stringstream& sql) const override;
};

}  // namespace MvEventLoggerCommon
