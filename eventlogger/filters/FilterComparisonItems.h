// The 18 kinds of comparison items of the event filter. Each reads one property of the event
// record (or of the value provider), compares it with its constant and renders itself as an SQL
// condition over the history's ExportView.
#pragma once

#include <string>

#include "eventlogger/filters/BinaryExpression.h"

namespace MvEventLoggerCommon {

// First 32-bit field of the class GUID of events that belong to an EtherCAT device.
constexpr uint32_t kEtherCATDeviceClass = 0x28111931;

// event type
class BinaryEventTypeExpression : public BinaryExpression<BinaryEventTypeExpression, uint16_t> {
 public:
  static constexpr const char* kKey = "type";
  static constexpr const char* kColumn = "Type";
  using BinaryExpression::BinaryExpression;
  bool Compare(int16_t op, const uint16_t& value, const MvEventEntity* event,
               const IMvEventFilterItem* values) const override;
  void CreateWhereClause(std::stringstream& sql) const override;
};

// event class GUID
class BinaryEventClassExpression : public BinaryExpression<BinaryEventClassExpression, _GUID> {
 public:
  static constexpr const char* kKey = "eventClass";
  static constexpr const char* kColumn = "EventClass";
  using BinaryExpression::BinaryExpression;
  bool Compare(int16_t op, const _GUID& value, const MvEventEntity* event,
               const IMvEventFilterItem* values) const override;
  void CreateWhereClause(std::stringstream& sql) const override;
};

// event id
class BinaryEventIdExpression : public BinaryExpression<BinaryEventIdExpression, uint32_t> {
 public:
  static constexpr const char* kKey = "eventId";
  static constexpr const char* kColumn = "EventId";
  using BinaryExpression::BinaryExpression;
  bool Compare(int16_t op, const uint32_t& value, const MvEventEntity* event,
               const IMvEventFilterItem* values) const override;
  void CreateWhereClause(std::stringstream& sql) const override;
};

// severity, compared as signed 16-bit
class BinarySeverityExpression : public BinaryExpression<BinarySeverityExpression, int16_t> {
 public:
  static constexpr const char* kKey = "severity";
  static constexpr const char* kColumn = "Severity";
  using BinaryExpression::BinaryExpression;
  bool Compare(int16_t op, const int16_t& value, const MvEventEntity* event,
               const IMvEventFilterItem* values) const override;
  void CreateWhereClause(std::stringstream& sql) const override;
};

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

// source GUID
class BinarySourceGuidExpression : public BinaryExpression<BinarySourceGuidExpression, _GUID> {
 public:
  static constexpr const char* kKey = "sourceGuid";
  static constexpr const char* kColumn = "SourceGuid";
  using BinaryExpression::BinaryExpression;
  bool Compare(int16_t op, const _GUID& value, const MvEventEntity* event,
               const IMvEventFilterItem* values) const override;
  void CreateWhereClause(std::stringstream& sql) const override;
};

// source id
class BinarySourceIdExpression : public BinaryExpression<BinarySourceIdExpression, uint32_t> {
 public:
  static constexpr const char* kKey = "sourceId";
  static constexpr const char* kColumn = "SourceId";
  using BinaryExpression::BinaryExpression;
  bool Compare(int16_t op, const uint32_t& value, const MvEventEntity* event,
               const IMvEventFilterItem* values) const override;
  void CreateWhereClause(std::stringstream& sql) const override;
};

// source name
class BinarySourceNameExpression
    : public BinaryExpression<BinarySourceNameExpression, std::string> {
 public:
  static constexpr const char* kKey = "sourceName";
  static constexpr const char* kColumn = "SourceName";
  using BinaryExpression::BinaryExpression;
  bool Compare(int16_t op, const std::string& value, const MvEventEntity* event,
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

// first field of the class GUID
class BinaryIsEtherCATDeviceEventExpression
    : public BinaryExpression<BinaryIsEtherCATDeviceEventExpression, uint32_t> {
 public:
  static constexpr const char* kKey = "isEtherCATDeviceEvent";
  static constexpr const char* kColumn = "IsEtherCATDeviceEvent";
  using BinaryExpression::BinaryExpression;
  bool Compare(int16_t op, const uint32_t& value, const MvEventEntity* event,
               const IMvEventFilterItem* values) const override;
  void CreateWhereClause(std::stringstream& sql) const override;
};

// EtherCAT vendor id of the class GUID
class BinaryDeviceVendorIdExpression
    : public BinaryExpression<BinaryDeviceVendorIdExpression, uint32_t> {
 public:
  static constexpr const char* kKey = "etherCATDeviceVendorId";
  static constexpr const char* kColumn = "EtherCATDeviceVendorId";
  using BinaryExpression::BinaryExpression;
  bool Compare(int16_t op, const uint32_t& value, const MvEventEntity* event,
               const IMvEventFilterItem* values) const override;
  void CreateWhereClause(std::stringstream& sql) const override;
};

// EtherCAT product code of the class GUID
class BinaryDeviceProductCodeExpression
    : public BinaryExpression<BinaryDeviceProductCodeExpression, uint32_t> {
 public:
  static constexpr const char* kKey = "etherCATDeviceProductCode";
  static constexpr const char* kColumn = "EtherCATDeviceProductCode";
  using BinaryExpression::BinaryExpression;
  bool Compare(int16_t op, const uint32_t& value, const MvEventEntity* event,
               const IMvEventFilterItem* values) const override;
  void CreateWhereClause(std::stringstream& sql) const override;
};

// EtherCAT revision number of the class GUID
class BinaryDeviceRevisionNoExpression
    : public BinaryExpression<BinaryDeviceRevisionNoExpression, uint32_t> {
 public:
  static constexpr const char* kKey = "etherCATDeviceRevisionNo";
  static constexpr const char* kColumn = "EtherCATDeviceRevisionNo";
  using BinaryExpression::BinaryExpression;
  bool Compare(int16_t op, const uint32_t& value, const MvEventEntity* event,
               const IMvEventFilterItem* values) const override;
  void CreateWhereClause(std::stringstream& sql) const override;
};

// alarm raised or waiting for confirmation
class BinaryIsActiveExpression : public BinaryExpression<BinaryIsActiveExpression, bool> {
 public:
  static constexpr const char* kKey = "isActive";
  static constexpr const char* kColumn = "IsActive";
  using BinaryExpression::BinaryExpression;
  bool Compare(int16_t op, const bool& value, const MvEventEntity* event,
               const IMvEventFilterItem* values) const override;
  void CreateWhereClause(std::stringstream& sql) const override;
};

// alarm raised flag
class BinaryIsRaisedExpression : public BinaryExpression<BinaryIsRaisedExpression, bool> {
 public:
  static constexpr const char* kKey = "isRaised";
  static constexpr const char* kColumn = "IsRaised";
  using BinaryExpression::BinaryExpression;
  bool Compare(int16_t op, const bool& value, const MvEventEntity* event,
               const IMvEventFilterItem* values) const override;
  void CreateWhereClause(std::stringstream& sql) const override;
};

// confirmation state is 2
class BinaryIsWaitForConfirmationExpression
    : public BinaryExpression<BinaryIsWaitForConfirmationExpression, bool> {
 public:
  static constexpr const char* kKey = "isWaitForConfirmation";
  static constexpr const char* kColumn = "ConfirmationState";
  using BinaryExpression::BinaryExpression;
  bool Compare(int16_t op, const bool& value, const MvEventEntity* event,
               const IMvEventFilterItem* values) const override;
  void CreateWhereClause(std::stringstream& sql) const override;
};

// confirmation state
class BinaryConfirmationStateExpression
    : public BinaryExpression<BinaryConfirmationStateExpression, uint16_t> {
 public:
  static constexpr const char* kKey = "confirmationState";
  static constexpr const char* kColumn = "ConfirmationState";
  using BinaryExpression::BinaryExpression;
  bool Compare(int16_t op, const uint16_t& value, const MvEventEntity* event,
               const IMvEventFilterItem* values) const override;
  void CreateWhereClause(std::stringstream& sql) const override;
};

// unique id
class BinaryEventUniqueIdExpression
    : public BinaryExpression<BinaryEventUniqueIdExpression, uint32_t> {
 public:
  static constexpr const char* kKey = "uniqueId";
  static constexpr const char* kColumn = "UniqueId";
  using BinaryExpression::BinaryExpression;
  bool Compare(int16_t op, const uint32_t& value, const MvEventEntity* event,
               const IMvEventFilterItem* values) const override;
  void CreateWhereClause(std::stringstream& sql) const override;
};

}  // namespace MvEventLoggerCommon
