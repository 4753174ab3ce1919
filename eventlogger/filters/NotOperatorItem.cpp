// NOT items: they take exactly one operand, negate its test, and travel as "notOperator".
#include "eventlogger/filters/NotOperatorItem.h"

#include <new>

namespace MvEventLoggerCommon {

// Negates one operand inside a filter tree. The operand arrives through the constructor,
// AddExpression or the stream reader, and from then on belongs to this node. Test, SQL text and
// stream form each call the same method of the operand and wrap its outcome, so nesting is handled
// by recursion.
int32_t NotOperatorItem::Clone(IExpressionItemFactory* factory, ExpressionItem** out) const {
  if (out == nullptr) return MV_E_POINTER;
  *out = nullptr;
  ExpressionItem* operand = nullptr;
  if (m_operand) {
    int32_t hr = m_operand->Clone(factory, &operand);
    if (hr != MV_S_OK) return hr;
  }
  auto* copy = new (std::nothrow) NotOperatorItem(factory, operand);
  if (copy == nullptr) {
    // No node has taken the copied operand yet, so it would leak here.
    delete operand;
    return MV_E_OUTOFMEMORY;
  }
  *out = copy;
  return MV_S_OK;
}

Result<ExpressionItem*, int32_t> NotOperatorItem::AddExpression(ExpressionItem& other) {
  // A second operand is refused and `other` stays the caller's; the one already held is untouched.
  if (m_operand != nullptr) return Result<ExpressionItem*, int32_t>::Fail(MV_E_INVALIDSTATE);
  m_operand = &other;
  return Result<ExpressionItem*, int32_t>::Ok(this);
}

int32_t NotOperatorItem::Execute(const MvEventEntity* event, const IMvEventFilterItem* values,
                                 bool& result) const {
  if (event == nullptr) return MV_E_POINTER;
  if (m_operand == nullptr) return MV_E_INVALIDSTATE;
  bool r = false;
  int32_t hr = m_operand->Execute(event, values, r);
  // `result` is written only on success, so a failing operand leaves the caller's value as it was.
  if (hr == MV_S_OK) result = !r;
  return hr;
}

bool NotOperatorItem::Serialize(IMvStreamWriter* writer) const {
  writer->StartObject();
  writer->Key("notOperator");
  // The key needs a value in either case: 0 stands for no operand.
  if (m_operand)
    m_operand->Serialize(writer);
  else
    writer->Value(int32_t{0});
  return writer->EndObject();
}

bool NotOperatorItem::Serialize(IMvStreamReader* reader) {
  delete m_operand;
  m_operand = m_factory->SerializeItem(reader);
  return true;
}

void NotOperatorItem::CreateWhereClause(std::stringstream& sql) const {
  sql << " NOT ";
  if (m_operand == nullptr) return;
  // A logical operand goes in parentheses: NOT binds to the whole of it, as in memory.
  bool parens = m_operand->Type() == ItemLogical;
  // Without them, NOT a AND b would be read in SQL as (NOT a) AND b.
  if (parens) sql << '(';
  m_operand->CreateWhereClause(sql);
  if (parens) sql << ')';
}

}  // namespace MvEventLoggerCommon
