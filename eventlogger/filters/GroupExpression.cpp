// Groups: a nested filter tested, validated, cloned and written as one operand.
#include "eventlogger/filters/GroupExpression.h"

#include <new>

#include "eventlogger/filters/LogicalExpressionItem.h"

namespace MvEventLoggerCommon {

// Lets a whole nested filter stand as a single operand, held as a counted reference to a filter
// object or as an owned item tree. The constructor adds its own reference and the destructor gives
// it back, while a tree is handed over by pointer and deleted with the group. Testing and writing
// query the filter object for the interface they need and otherwise turn to the tree. Reading from
// a stream replaces either kind of content by a tree.
GroupExpression::GroupExpression(IExpressionItemFactory* factory, IMvEventFilterCommon* filter,
                                 ExpressionItem* tree)
    : m_factory(factory), m_filter(filter), m_tree(tree) {
  if (m_filter) m_filter->MvAddRef();
}

GroupExpression::~GroupExpression() {
  if (m_filter) m_filter->MvRelease();
  delete m_tree;
}

// A group without content is invalid, whereas an MvEventFilter without items reports itself valid.
bool GroupExpression::Validate() const {
  if (m_tree) return m_tree->Validate();
  if (m_filter) {
    bool valid = false;
    m_filter->Validate(valid);
    return valid;
  }
  return false;
}

int32_t GroupExpression::Clone(IExpressionItemFactory* factory, ExpressionItem** out) const {
  if (out == nullptr) return MV_E_POINTER;
  *out = nullptr;
  ExpressionItem* tree = nullptr;
  IMvEventFilterCommon* filter = nullptr;
  if (m_tree) {
    int32_t hr = m_tree->Clone(factory, &tree);
    if (hr != MV_S_OK) return hr;
  }
  if (m_filter) {
    int32_t hr = m_filter->Clone(&filter);
    if (hr != MV_S_OK) {
      delete tree;
      return hr;
    }
  }
  auto* copy = new (std::nothrow) GroupExpression(factory, filter, tree);
  // An MvEventFilter clone arrives with a count of 1, the constructor raises it to 2, and this
  // release leaves 1. It has to run before the null test: after a failed allocation it drops the
  // last reference and so destroys the clone.
  if (filter) filter->MvRelease();  // the copy holds its own reference
  if (copy == nullptr) {
    delete tree;
    return MV_E_OUTOFMEMORY;
  }
  *out = copy;
  return MV_S_OK;
}

Result<ExpressionItem*, int32_t> GroupExpression::AddExpression(ExpressionItem& other) {
  if (m_filter == nullptr) return Result<ExpressionItem*, int32_t>::Fail(MV_E_INVALIDSTATE);
  return JoinAsOperand(m_factory, *this, other);
}

int32_t GroupExpression::Execute(const MvEventEntity* event, const IMvEventFilterItem* values,
                                 bool& result) const {
  if (m_filter) {
    IMvEventFilterCommand* cmd = nullptr;
    if (m_filter->MvQueryInterface(IID_IMvEventFilterCommand, reinterpret_cast<void**>(&cmd)) ==
            MV_S_OK &&
        cmd != nullptr) {
      int32_t hr = cmd->Execute(event, values, result);
      cmd->MvRelease();
      return hr;
    }
  }
  // Also reached when the filter object does not offer the command interface.
  if (m_tree) return m_tree->Execute(event, values, result);
  return MV_E_INVALIDSTATE;
}

bool GroupExpression::Serialize(IMvStreamWriter* writer) const {
  writer->StartObject();
  if (m_filter) {
    IMvStreamSerializable* ser = nullptr;
    if (m_filter->MvQueryInterface(IID_IMvStreamSerializable, reinterpret_cast<void**>(&ser)) ==
            MV_S_OK &&
        ser != nullptr) {
      writer->Key("group");
      ser->Serialize(writer);
      ser->MvRelease();
    }
  } else if (m_tree) {
    writer->Key("group");
    m_tree->Serialize(writer);
  }
  return writer->EndObject();
}

bool GroupExpression::Serialize(IMvStreamReader* reader) {
  if (m_filter) m_filter->MvRelease();
  m_filter = nullptr;
  delete m_tree;
  // SerializeItem has already consumed the "group" key, so the nested object comes next; the
  // factory's shared depth count covers it too.
  m_tree = m_factory->SerializeItem(reader);
  return true;
}

void GroupExpression::CreateWhereClause(std::stringstream& sql) const {
  if (m_tree == nullptr) return;  // a nested filter object has no text of its own
  sql << '(';
  m_tree->CreateWhereClause(sql);
  sql << ')';
}

}  // namespace MvEventLoggerCommon
