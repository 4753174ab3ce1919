// Interfaces and enumerations of the event filter: the building interface, the in-memory test,
// the item factory that structural items and the stream reader use, the optional provider of
// substitute values, and the base of every filter item.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include "eventlogger/base/MvEventEntity.h"
#include "eventlogger/streams/MvStreamInterfaces.h"

namespace MvEventLoggerCommon {

inline constexpr _GUID IID_IMvEventFilterCommon{
    0xa14816da, 0x1bf9, 0x4fc3, {0xa8, 0x58, 0xfc, 0x8f, 0x73, 0x32, 0x3d, 0x88}};
inline constexpr _GUID IID_IMvEventFilterCommand{
    0x7eda0179, 0x9a84, 0x4621, {0x82, 0x06, 0x52, 0xb3, 0x27, 0xa0, 0x27, 0x23}};

// Signed 16-bit: 0 equal, 1 not equal, 2 less, 3 greater, 4 less or equal, 5 greater or equal.
enum MvComparisonOperator : int16_t {
  MvEqual = 0,
  MvNotEqual = 1,
  MvLess = 2,
  MvGreater = 3,
  MvLessOrEqual = 4,
  MvGreaterOrEqual = 5,
};
// Signed 16-bit: 0 equal, 1 not equal, 2 like, 3 is null, 4 is not null.
enum MvStringComparisonOperator : int16_t {
  MvStrEqual = 0,
  MvStrNotEqual = 1,
  MvStrLike = 2,
  MvStrIsNull = 3,
  MvStrIsNotNull = 4,
};
// Signed 16-bit: 1 OR; 0 (and, in the in-memory test, every other value) AND.
enum MvLogicalOperator : int16_t { MvAnd = 0, MvOr = 1 };
// Unsigned 16-bit: which time a time-stamp item tests.
enum MvEventTimeStampType : uint16_t { MvTimeRaised = 0, MvTimeConfirmed = 1, MvTimeCleared = 2 };

class ExpressionItem;

// The result of joining items: the new root of the combined subtree, or an error code.
template <class T, class E>
struct Result {
  bool ok;
  T value;
  E error;
  static Result Ok(T v) { return Result{true, v, E{}}; }
  static Result Fail(E e) { return Result{false, T{}, e}; }
};

// Provider of values that take the place of the event's own source and JSON values in a test.
class IMvEventFilterItem {
 public:
  virtual void GetJsonAttribute(std::string& json) const = 0;
  virtual const uint32_t* GetSourceId() const = 0;
  virtual const _GUID* GetSourceGuid() const = 0;
  virtual const char* GetSourceName() const = 0;

 protected:
  ~IMvEventFilterItem() = default;
};

// The filter as items see it: it creates items while reading and counts items while building.
class IExpressionItemFactory {
 public:
  virtual ExpressionItem* SerializeItem(IMvStreamReader* reader) = 0;
  virtual int32_t IncrementSize() = 0;

 protected:
  ~IExpressionItemFactory() = default;
};

// Base of every filter item. An item is owned by exactly one parent and destroyed with it.
class ExpressionItem {
 public:
  virtual ~ExpressionItem() = default;
  virtual bool Serialize(IMvStreamWriter* writer) const = 0;
  virtual bool Serialize(IMvStreamReader* reader) = 0;
  // 0 comparison item or group, 1 logical item, 2 NOT item.
  virtual int16_t Type() const = 0;
  virtual bool Validate() const = 0;
  virtual int32_t Clone(IExpressionItemFactory* factory, ExpressionItem** out) const = 0;
  // Joins `other`, added after this item; on success the caller's tree takes the result as its
  // root and `other` belongs to the tree, on failure `other` stays the caller's.
  virtual Result<ExpressionItem*, int32_t> AddExpression(ExpressionItem& other) = 0;
  virtual int32_t Execute(const MvEventEntity* event, const IMvEventFilterItem* values,
                          bool& result) const = 0;
  virtual void CreateWhereClause(std::stringstream& sql) const = 0;
};

enum ItemKindType : int16_t { ItemComparison = 0, ItemLogical = 1, ItemNot = 2 };

class IMvEventFilterCommon : public IMvUnknown {
 public:
  virtual int32_t Clear() = 0;
  virtual int32_t Validate(bool& valid) = 0;
  virtual int32_t Clone(IMvEventFilterCommon** out) const = 0;
  virtual int32_t AddEventTypeExpression(MvEventType type, MvComparisonOperator op) = 0;
  virtual int32_t AddEventClassExpression(const _GUID& eventClass, MvComparisonOperator op) = 0;
  virtual int32_t AddEventIdExpression(uint32_t id, MvComparisonOperator op) = 0;
  virtual int32_t AddSeverityExpression(MvEventSeverity severity, MvComparisonOperator op) = 0;
  virtual int32_t AddTimeStampExpression(MvEventTimeStampType type, uint64_t time,
                                         MvComparisonOperator op) = 0;
  virtual int32_t AddSourceGuidExpression(const _GUID& source, MvComparisonOperator op) = 0;
  virtual int32_t AddSourceIdExpression(uint32_t id, MvComparisonOperator op) = 0;
  virtual int32_t AddSourceNameExpression(const char* name, MvStringComparisonOperator op) = 0;
  virtual int32_t AddJsonAttributeExpression(const char* path, const char* value,
                                             MvStringComparisonOperator op) = 0;
  virtual int32_t AddLogicalOperator(MvLogicalOperator op) = 0;
  virtual int32_t AddNotOperator() = 0;
  virtual int32_t AddExpressionGroup(IMvEventFilterCommon* filter) = 0;
  virtual int32_t AddIsEtherCATDeviceEventExpression(MvComparisonOperator op) = 0;
  virtual int32_t AddEtherCATDeviceVendorIdExpression(uint32_t id, MvComparisonOperator op) = 0;
  virtual int32_t AddEtherCATDeviceProductCodeExpression(uint32_t code,
                                                         MvComparisonOperator op) = 0;
  virtual int32_t AddEtherCATDeviceRevisionNoExpression(uint32_t no, MvComparisonOperator op) = 0;
  virtual int32_t AddIsActiveExpression(MvComparisonOperator op) = 0;
  virtual int32_t AddIsRaisedExpression(MvComparisonOperator op) = 0;
  virtual int32_t AddIsWaitForConfirmationExpression(MvComparisonOperator op) = 0;
  virtual int32_t AddConfirmationStateExpression(MvEventConfirmationState state,
                                                 MvComparisonOperator op) = 0;
  virtual int32_t AddUniqueIdExpression(uint32_t id, MvComparisonOperator op) = 0;

 protected:
  ~IMvEventFilterCommon() = default;
};

class IMvEventFilterCommand : public IMvUnknown {
 public:
  virtual int32_t Execute(const MvEventEntity* event, const IMvEventFilterItem* values,
                          bool& result) const = 0;

 protected:
  ~IMvEventFilterCommand() = default;
};

}  // namespace MvEventLoggerCommon
