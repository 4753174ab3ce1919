// The event filter object: a reference-counted tree of filter items that a client builds step by
// step (comparisons, AND / OR, NOT, groups), that tests events in memory, validates, clears and
// clones itself, and writes and reads itself through the key/value streams.
#pragma once

#include <new>

#include "eventlogger/filters/MvEventFilterInterfaces.h"

namespace MvEventLoggerCommon {

class MvEventFilter : public IMvEventFilterCommon,
                      public IMvStreamSerializable,
                      public IMvEventFilterCommand,
                      public IExpressionItemFactory {
 public:
  // Items a filter counts while it is built.
  static constexpr uint64_t kMaxItems = 256;
  // Nesting of items read from a stream; a deeper filter is refused.
  static constexpr int kMaxReadDepth = 64;

  // With a controlling object the filter forwards its reference counting to it.
  explicit MvEventFilter(IMvUnknown* controlling = nullptr) : m_controlling(controlling) {}
  virtual ~MvEventFilter();

  uint32_t MvAddRef() override;
  int32_t MvQueryInterface(const _GUID& iid, void** out) override;
  uint32_t MvRelease() override;

  int32_t Clear() override;
  int32_t Validate(bool& valid) override;
  int32_t Clone(IMvEventFilterCommon** out) const override;
  int32_t AddEventTypeExpression(MvEventType type, MvComparisonOperator op) override;
  int32_t AddEventClassExpression(const _GUID& eventClass, MvComparisonOperator op) override;
  int32_t AddEventIdExpression(uint32_t id, MvComparisonOperator op) override;
  int32_t AddSeverityExpression(MvEventSeverity severity, MvComparisonOperator op) override;
  int32_t AddTimeStampExpression(MvEventTimeStampType type, uint64_t time,
                                 MvComparisonOperator op) override;
  int32_t AddSourceGuidExpression(const _GUID& source, MvComparisonOperator op) override;
  int32_t AddSourceIdExpression(uint32_t id, MvComparisonOperator op) override;
  int32_t AddSourceNameExpression(const char* name, MvStringComparisonOperator op) override;
  int32_t AddJsonAttributeExpression(const char* path, const char* value,
                                     MvStringComparisonOperator op) override;
  int32_t AddLogicalOperator(MvLogicalOperator op) override;
  int32_t AddNotOperator() override;
  int32_t AddExpressionGroup(IMvEventFilterCommon* filter) override;
  int32_t AddIsEtherCATDeviceEventExpression(MvComparisonOperator op) override;
  int32_t AddEtherCATDeviceVendorIdExpression(uint32_t id, MvComparisonOperator op) override;
  int32_t AddEtherCATDeviceProductCodeExpression(uint32_t code, MvComparisonOperator op) override;
  int32_t AddEtherCATDeviceRevisionNoExpression(uint32_t no, MvComparisonOperator op) override;
  int32_t AddIsActiveExpression(MvComparisonOperator op) override;
  int32_t AddIsRaisedExpression(MvComparisonOperator op) override;
  int32_t AddIsWaitForConfirmationExpression(MvComparisonOperator op) override;
  int32_t AddConfirmationStateExpression(MvEventConfirmationState state,
                                         MvComparisonOperator op) override;
  int32_t AddUniqueIdExpression(uint32_t id, MvComparisonOperator op) override;

  int32_t IncrementSize() override;
  uint64_t Size() const { return m_size; }
  // Writes the root item's object; an empty filter writes an empty object.
  bool Serialize(IMvStreamWriter* writer) const override;
  // Replaces the tree by the item read; a refused or unreadable item leaves the filter empty.
  bool Serialize(IMvStreamReader* reader) override;
  int32_t Execute(const MvEventEntity* event, const IMvEventFilterItem* values,
                  bool& result) const override;
  // Reads one item object; null when there is none, when its first key is unknown, or when it
  // nests deeper than kMaxReadDepth (the reader is then put into its error state).
  ExpressionItem* SerializeItem(IMvStreamReader* reader) override;

  // The root item, for rendering the SQL condition; null for an empty filter.
  const ExpressionItem* Root() const { return m_root; }

 private:
  template <class Kind, class... Args>
  int32_t EmplaceItem(Args&&... args);
  // Makes `item` the root, or joins it behind the root; destroys it when refused.
  int32_t Place(ExpressionItem* item);

  IMvUnknown* m_controlling;
  ExpressionItem* m_root = nullptr;
  volatile ULONG m_refCount = 0;
  uint64_t m_size = 0;
  int m_readDepth = 0;
  bool m_readRefused = false;
};

}  // namespace MvEventLoggerCommon
