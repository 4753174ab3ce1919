// The event filter object: building by precedence, counting, the in-memory test, cloning, and the
// item reader that turns a stream's objects back into items.
#include "eventlogger/filters/MvEventFilter.h"

#include "eventlogger/filters/FilterComparisonItems.h"
#include "eventlogger/filters/GroupExpression.h"
#include "eventlogger/filters/LogicalExpressionItem.h"
#include "eventlogger/filters/NotOperatorItem.h"

namespace MvEventLoggerCommon {

// Builds a filter as one item tree under m_root and runs, checks, copies and streams it from
// there. A client adds operands and operators in reading order; the current root decides where a
// new item belongs and returns the root to keep. Items receive this object as their factory, so an
// implied AND comes back here to be counted and a nested operand comes back here to be read.
// Cloning and reading build the tree directly, without the joining step. The tree is owned through
// m_root, and deleting the root deletes the items below it.
MvEventFilter::~MvEventFilter() {
  delete m_root;
  m_size = 0;
}

// The count starts at 0, so a new filter has no owner until the first MvAddRef or successful
// MvQueryInterface. With a controlling object the filter's own count stays unused.
uint32_t MvEventFilter::MvAddRef() {
  if (m_controlling) return m_controlling->MvAddRef();
  return InterlockedIncrement(&m_refCount);
}

uint32_t MvEventFilter::MvRelease() {
  if (m_controlling) return m_controlling->MvRelease();
  ULONG n = InterlockedDecrement(&m_refCount);
  if (n == 0) delete this;
  // The local copy is returned because the members are gone once the object has deleted itself.
  return n;
}

int32_t MvEventFilter::MvQueryInterface(const _GUID& iid, void** out) {
  if (out == nullptr) return MV_E_POINTER;
  *out = nullptr;
  // Each interface is a separate base with its own address inside the object, so the cast must
  // happen before the pointer is stored as void*.
  if (GuidEquals(iid, IID_IMvEventFilterCommon))
    *out = static_cast<IMvEventFilterCommon*>(this);
  else if (GuidEquals(iid, IID_IMvEventFilterCommand))
    *out = static_cast<IMvEventFilterCommand*>(this);
  else if (GuidEquals(iid, IID_IMvStreamSerializable))
    *out = static_cast<IMvStreamSerializable*>(this);
  else
    return MV_E_NOINTERFACE;
  MvAddRef();
  return MV_S_OK;
}

int32_t MvEventFilter::Clear() {
  delete m_root;
  m_root = nullptr;
  m_size = 0;
  return MV_S_OK;
}

// The verdict is in `valid`; the return code is MV_S_OK for an invalid tree as well. An empty
// filter is valid.
int32_t MvEventFilter::Validate(bool& valid) {
  valid = m_root == nullptr || m_root->Validate();
  return MV_S_OK;
}

int32_t MvEventFilter::Clone(IMvEventFilterCommon** out) const {
  if (out == nullptr) return MV_E_POINTER;
  *out = nullptr;
  auto* copy = new (std::nothrow) MvEventFilter();
  if (copy == nullptr) return MV_E_OUTOFMEMORY;
  if (m_root) {
    // The copy is passed as the factory so that the cloned items refer to the new filter, not to
    // this one, which may be destroyed earlier.
    int32_t hr = m_root->Clone(copy, &copy->m_root);
    if (hr != MV_S_OK) {
      delete copy;
      return hr;
    }
  }
  // The copy still has a count of 0 here; the query raises it to 1, and that reference belongs to
  // the caller.
  return copy->MvQueryInterface(IID_IMvEventFilterCommon, reinterpret_cast<void**>(out));
}

int32_t MvEventFilter::IncrementSize() {
  // The count may reach 256: a call at 255 succeeds, and the next one is refused.
  if (m_size >= kMaxItems) return MV_E_NOMOREHANDLES;
  ++m_size;
  return MV_S_OK;
}

// Takes ownership of `item` in both outcomes covered by its result code: the tree keeps it, or it
// is deleted when the join fails.
int32_t MvEventFilter::Place(ExpressionItem* item) {
  if (m_root == nullptr) {
    m_root = item;
    return MV_S_OK;
  }
  Result<ExpressionItem*, int32_t> r = m_root->AddExpression(*item);
  if (!r.ok) {
    delete item;
    return r.error;
  }
  if (r.value == nullptr) return MV_E_INVALIDSTATE;
  // The returned root may be a new item with the old root as its left operand, so the old pointer
  // is replaced and not deleted.
  m_root = r.value;
  return MV_S_OK;
}

// Shared path of the comparison items: count, allocate, place. Joining to an operand without an
// operator between them counts a second time for the implied AND, so from a count of 1 the second
// comparison leads to 3.
template <class Kind, class... Args>
int32_t MvEventFilter::EmplaceItem(Args&&... args) {
  if (IncrementSize() != MV_S_OK) return MV_E_NOMOREHANDLES;
  auto* item = new (std::nothrow) Kind(this, std::forward<Args>(args)...);
  if (item == nullptr) return MV_E_OUTOFMEMORY;
  return Place(item);
}

int32_t MvEventFilter::AddEventTypeExpression(MvEventType type, MvComparisonOperator op) {
  return EmplaceItem<BinaryEventTypeExpression>(static_cast<uint16_t>(type), op);
}
int32_t MvEventFilter::AddEventClassExpression(const _GUID& eventClass, MvComparisonOperator op) {
  return EmplaceItem<BinaryEventClassExpression>(eventClass, op);
}
int32_t MvEventFilter::AddEventIdExpression(uint32_t id, MvComparisonOperator op) {
  return EmplaceItem<BinaryEventIdExpression>(id, op);
}
int32_t MvEventFilter::AddSeverityExpression(MvEventSeverity severity, MvComparisonOperator op) {
  return EmplaceItem<BinarySeverityExpression>(static_cast<int16_t>(severity), op);
}
int32_t MvEventFilter::AddTimeStampExpression(MvEventTimeStampType type, uint64_t time,
                                              MvComparisonOperator op) {
  // The item takes the time first and the time stamp type last, unlike this method's own
  // parameters.
  return EmplaceItem<BinaryTimeStampExpression>(time, static_cast<int16_t>(op),
                                                static_cast<uint16_t>(type));
}
int32_t MvEventFilter::AddSourceGuidExpression(const _GUID& source, MvComparisonOperator op) {
  return EmplaceItem<BinarySourceGuidExpression>(source, op);
}
int32_t MvEventFilter::AddSourceIdExpression(uint32_t id, MvComparisonOperator op) {
  return EmplaceItem<BinarySourceIdExpression>(id, op);
}
int32_t MvEventFilter::AddSourceNameExpression(const char* name, MvStringComparisonOperator op) {
  // Building a std::string from a null pointer is undefined, so null becomes an empty name.
  return EmplaceItem<BinarySourceNameExpression>(std::string(name ? name : ""), op);
}
int32_t MvEventFilter::AddJsonAttributeExpression(const char* path, const char* value,
                                                  MvStringComparisonOperator op) {
  // A path that is not empty must start with a slash: "/a/b" passes and "a/b" is refused. The test
  // comes before the counting, so a refused path uses up no item.
  if (path != nullptr && path[0] != 0 && path[0] != '/') return MV_E_INVALIDDATA;
  return EmplaceItem<BinaryJsonAttributeExpression>(
      std::string(path ? path : ""), std::string(value ? value : ""), static_cast<int16_t>(op));
}
int32_t MvEventFilter::AddIsEtherCATDeviceEventExpression(MvComparisonOperator op) {
  // The test is a comparison against a fixed event class, so the caller supplies just the
  // operator.
  return EmplaceItem<BinaryIsEtherCATDeviceEventExpression>(kEtherCATDeviceClass, op);
}
int32_t MvEventFilter::AddEtherCATDeviceVendorIdExpression(uint32_t id, MvComparisonOperator op) {
  return EmplaceItem<BinaryDeviceVendorIdExpression>(id, op);
}
int32_t MvEventFilter::AddEtherCATDeviceProductCodeExpression(uint32_t code,
                                                              MvComparisonOperator op) {
  return EmplaceItem<BinaryDeviceProductCodeExpression>(code, op);
}
int32_t MvEventFilter::AddEtherCATDeviceRevisionNoExpression(uint32_t no, MvComparisonOperator op) {
  return EmplaceItem<BinaryDeviceRevisionNoExpression>(no, op);
}
int32_t MvEventFilter::AddIsActiveExpression(MvComparisonOperator op) {
  // The operand is fixed to true, so `op` alone decides which state matches; the next two methods
  // work the same way.
  return EmplaceItem<BinaryIsActiveExpression>(true, op);
}
int32_t MvEventFilter::AddIsRaisedExpression(MvComparisonOperator op) {
  return EmplaceItem<BinaryIsRaisedExpression>(true, op);
}
int32_t MvEventFilter::AddIsWaitForConfirmationExpression(MvComparisonOperator op) {
  return EmplaceItem<BinaryIsWaitForConfirmationExpression>(true, op);
}
int32_t MvEventFilter::AddConfirmationStateExpression(MvEventConfirmationState state,
                                                      MvComparisonOperator op) {
  return EmplaceItem<BinaryConfirmationStateExpression>(static_cast<uint16_t>(state), op);
}
int32_t MvEventFilter::AddUniqueIdExpression(uint32_t id, MvComparisonOperator op) {
  return EmplaceItem<BinaryEventUniqueIdExpression>(id, op);
}

// A NOT may open a filter, since Place makes it the root of an empty tree; a logical operator may
// not.
int32_t MvEventFilter::AddNotOperator() {
  if (IncrementSize() != MV_S_OK) return MV_E_NOMOREHANDLES;
  auto* item = new (std::nothrow) NotOperatorItem(this);
  if (item == nullptr) return MV_E_OUTOFMEMORY;
  return Place(item);
}

// The nested filter is shared, not copied, so later changes to it show in this filter until a
// Clone separates them. It counts as one item here, however many it holds. If placing fails,
// deleting the group gives back just the reference the group took.
int32_t MvEventFilter::AddExpressionGroup(IMvEventFilterCommon* filter) {
  if (IncrementSize() != MV_S_OK) return MV_E_NOMOREHANDLES;
  auto* item = new (std::nothrow) GroupExpression(this, filter);
  if (item == nullptr) return MV_E_OUTOFMEMORY;
  return Place(item);
}

int32_t MvEventFilter::AddLogicalOperator(MvLogicalOperator op) {
  if (m_root == nullptr) return MV_E_INVALIDSTATE;  // an operator needs a left operand
  // Tested here but counted at the end, so an operator that is refused leaves the size unchanged.
  if (m_size >= kMaxItems) return MV_E_NOMOREHANDLES;
  if (m_root->Type() != ItemLogical) {
    // The single operand becomes the left side of the new item, which then owns it; the right side
    // stays empty until the next Add call.
    auto* item = new (std::nothrow) LogicalExpressionItem(this, op, m_root);
    if (item == nullptr) return MV_E_OUTOFMEMORY;
    m_root = item;
  } else {
    // Two operators in a row are refused here: after A AND the right operand is still null, so the
    // root does not validate.
    if (!m_root->Validate()) return MV_E_INVALIDSTATE;
    auto* item = new (std::nothrow) LogicalExpressionItem(this, op);
    if (item == nullptr) return MV_E_OUTOFMEMORY;
    // For A OR B AND C the root is OR(A, B) when AND arrives. The OR passes it to B, giving OR(A,
    // AND(B, _)), and C then fills the gap. For A AND B OR C the AND moves under the new OR
    // instead, and the root changes.
    Result<ExpressionItem*, int32_t> r = m_root->AddExpression(*item);
    if (!r.ok) {
      delete item;
      return r.error;
    }
    if (r.value == nullptr) return MV_E_INVALIDSTATE;
    m_root = r.value;
  }
  ++m_size;
  return MV_S_OK;
}

int32_t MvEventFilter::Execute(const MvEventEntity* event, const IMvEventFilterItem* values,
                               bool& result) const {
  if (m_root == nullptr) {
    // An empty filter matches every event, without looking at `event` or `values`.
    result = true;
    return MV_S_OK;
  }
  return m_root->Execute(event, values, result);
}

bool MvEventFilter::Serialize(IMvStreamWriter* writer) const {
  if (writer == nullptr) return false;
  if (m_root) return m_root->Serialize(writer);
  // An empty object keeps the container's "filter" or "group" member well formed.
  writer->StartObject();
  return writer->EndObject();
}

bool MvEventFilter::Serialize(IMvStreamReader* reader) {
  Clear();
  m_root = SerializeItem(reader);
  // The flag is set by the nested read that went too deep, so it carries the refusal up past items
  // whose own Serialize reports nothing about it.
  return !m_readRefused;
}

namespace {

// The item kinds by the first key of their object, in the order they are tested.
ExpressionItem* CreateItem(IMvStreamReader* reader, IExpressionItemFactory* f) {
  // The null pointer passed as `tag` only carries the item type and is not dereferenced. The item
  // starts with its key and column; its operator and operand come from its own Serialize.
  auto make = [&](auto* tag) -> ExpressionItem* {
    using Kind = std::remove_pointer_t<decltype(tag)>;
    return new (std::nothrow) Kind(f, Kind::kKey, Kind::kColumn);
  };
  if (reader->IsKey("eventClass")) return make((BinaryEventClassExpression*)nullptr);
  if (reader->IsKey("eventId")) return make((BinaryEventIdExpression*)nullptr);
  if (reader->IsKey("severity")) return make((BinarySeverityExpression*)nullptr);
  if (reader->IsKey("type")) return make((BinaryEventTypeExpression*)nullptr);
  if (reader->IsKey("sourceGuid")) return make((BinarySourceGuidExpression*)nullptr);
  if (reader->IsKey("sourceId")) return make((BinarySourceIdExpression*)nullptr);
  if (reader->IsKey("uniqueId")) return make((BinaryEventUniqueIdExpression*)nullptr);
  if (reader->IsKey("sourceName")) return make((BinarySourceNameExpression*)nullptr);
  if (reader->IsKey("jsonAttribute")) return make((BinaryJsonAttributeExpression*)nullptr);
  if (reader->IsKey("notOperator")) return new (std::nothrow) NotOperatorItem(f);
  // The AND is a starting value that Serialize replaces with the operator from the stream.
  if (reader->IsKey("logicalOperator")) return new (std::nothrow) LogicalExpressionItem(f, MvAnd);
  if (reader->IsKey("timeStamp")) return make((BinaryTimeStampExpression*)nullptr);
  // The group starts without content, and its Serialize fills in the nested tree.
  if (reader->IsKey("group")) return new (std::nothrow) GroupExpression(f);
  if (reader->IsKey("isEtherCATDeviceEvent"))
    return make((BinaryIsEtherCATDeviceEventExpression*)nullptr);
  if (reader->IsKey("etherCATDeviceVendorId"))
    return make((BinaryDeviceVendorIdExpression*)nullptr);
  if (reader->IsKey("etherCATDeviceProductCode"))
    return make((BinaryDeviceProductCodeExpression*)nullptr);
  if (reader->IsKey("etherCATDeviceRevisionNo"))
    return make((BinaryDeviceRevisionNoExpression*)nullptr);
  if (reader->IsKey("isActive")) return make((BinaryIsActiveExpression*)nullptr);
  if (reader->IsKey("isRaised")) return make((BinaryIsRaisedExpression*)nullptr);
  if (reader->IsKey("isWaitForConfirmation"))
    return make((BinaryIsWaitForConfirmationExpression*)nullptr);
  if (reader->IsKey("confirmationState")) return make((BinaryConfirmationStateExpression*)nullptr);
  return nullptr;
}

}  // namespace

// Reads recursively: the item's Serialize calls back here through its factory for each operand or
// nested group, all sharing m_readDepth and m_readRefused. The caller owns the item returned.
ExpressionItem* MvEventFilter::SerializeItem(IMvStreamReader* reader) {
  if (reader == nullptr) return nullptr;
  // Cleared at the outermost call only, so that a refusal deep inside survives until the whole
  // read has unwound.
  if (m_readDepth == 0) m_readRefused = false;
  // The outermost item is read at depth 0, so 64 nested levels pass and the 65th is refused.
  if (m_readDepth >= kMaxReadDepth) {
    // Too deep: refuse the whole filter and stop the reader, which stands inside the rest.
    m_readRefused = true;
    while (!reader->HasError()) reader->ReadKey();
    return nullptr;
  }
  if (!reader->StartObject()) return nullptr;
  if (!reader->ReadKey()) {
    reader->EndObject();  // an empty object holds no item
    return nullptr;
  }
  ExpressionItem* item = CreateItem(reader, this);
  if (item == nullptr) return nullptr;
  // Raised just around the nested read, so siblings share one level: the left and right operands
  // of a root are both read at depth 1.
  ++m_readDepth;
  item->Serialize(reader);
  --m_readDepth;
  reader->EndObject();
  // Inner levels return their partly filled items to their parents; the outermost call then
  // deletes the whole tree at once, so no shortened filter is kept.
  if (m_readDepth == 0 && m_readRefused) {
    delete item;
    return nullptr;
  }
  return item;
}

}  // namespace MvEventLoggerCommon
