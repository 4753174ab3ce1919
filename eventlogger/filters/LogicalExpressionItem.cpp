// AND / OR items: joining by precedence while a filter is built, the short-circuit test, the
// serialized members ("logicalOperator", "left", "right") and the SQL text.
#include "eventlogger/filters/LogicalExpressionItem.h"

#include <new>

namespace MvEventLoggerCommon {

// Joins filter items into a binary AND / OR tree, then tests, copies, streams or renders that tree
// by recursing into both operands. Joining passes ownership by pointer: the item returned is the
// new top of the subtree, and the caller must store it in place of the old one. Two operands with
// no operator between them get an implied AND, which counts towards the filter's item limit. An
// item may stand with an empty right side while a filter is being built, and Validate reports it
// as incomplete until the operand arrives.
Result<ExpressionItem*, int32_t> JoinAsOperand(IExpressionItemFactory* factory,
                                               ExpressionItem& self, ExpressionItem& other) {
  // A logical item fresh from AddLogicalOperator has no operands, so `self` lands in its left slot
  // and the right one waits for the next item.
  if (other.Type() == ItemLogical) return other.AddExpression(self);
  if (factory == nullptr || factory->IncrementSize() != MV_S_OK)
    return Result<ExpressionItem*, int32_t>::Fail(MV_E_NOMOREHANDLES);
  auto* item = new (std::nothrow) LogicalExpressionItem(factory, MvAnd, &self, &other);
  if (item == nullptr) return Result<ExpressionItem*, int32_t>::Fail(MV_E_OUTOFMEMORY);
  return Result<ExpressionItem*, int32_t>::Ok(item);
}

LogicalExpressionItem::~LogicalExpressionItem() {
  delete m_left;
  delete m_right;
}

bool LogicalExpressionItem::Validate() const {
  return m_left != nullptr && m_right != nullptr && m_left->Validate() && m_right->Validate();
}

int32_t LogicalExpressionItem::Clone(IExpressionItemFactory* factory, ExpressionItem** out) const {
  if (out == nullptr) return MV_E_POINTER;
  *out = nullptr;
  ExpressionItem* left = nullptr;
  ExpressionItem* right = nullptr;
  int32_t hr = m_left ? m_left->Clone(factory, &left) : MV_S_OK;
  if (hr == MV_S_OK && m_right) hr = m_right->Clone(factory, &right);
  // The left copy may already exist when the right one fails, so both are deleted; deleting a null
  // pointer does nothing.
  if (hr != MV_S_OK) {
    delete left;
    delete right;
    return hr;
  }
  auto* copy = new (std::nothrow) LogicalExpressionItem(factory, m_operator, left, right);
  if (copy == nullptr) {
    delete left;
    delete right;
    return MV_E_OUTOFMEMORY;
  }
  *out = copy;
  return MV_S_OK;
}

Result<ExpressionItem*, int32_t> LogicalExpressionItem::AddExpression(ExpressionItem& other) {
  if (m_left == nullptr) {
    m_left = &other;
    return Result<ExpressionItem*, int32_t>::Ok(this);
  }
  if (m_right == nullptr) {
    m_right = &other;
    return Result<ExpressionItem*, int32_t>::Ok(this);
  }
  // A complete AND goes whole under the newcomer: adding OR to A AND B gives (A AND B) OR _. With
  // A OR B, adding AND goes down to B instead and gives A OR (B AND _).
  if (m_operator != MvOr && m_right->Type() != ItemNot)
    return JoinAsOperand(m_factory, *this, other);
  // OR binds loosest, and a NOT takes the operand that follows it: the right operand joins.
  Result<ExpressionItem*, int32_t> r = m_right->AddExpression(other);
  // On failure the right operand stays as it was and `other` still belongs to the caller, which
  // deletes it.
  if (!r.ok) return r;
  m_right = r.value;
  return Result<ExpressionItem*, int32_t>::Ok(this);
}

int32_t LogicalExpressionItem::Execute(const MvEventEntity* event, const IMvEventFilterItem* values,
                                       bool& result) const {
  if (m_left == nullptr) return MV_E_INVALIDSTATE;
  bool left = false;
  int32_t hr = m_left->Execute(event, values, left);
  if (hr != MV_S_OK) return hr;
  // A true left settles an OR and a false left settles an AND, so the right operand is not run and
  // may even be missing. Otherwise the right operand alone gives the result.
  if (m_operator == MvOr ? left : !left) {
    result = left;
    return MV_S_OK;
  }
  if (m_right == nullptr) return MV_E_INVALIDSTATE;
  return m_right->Execute(event, values, result);
}

bool LogicalExpressionItem::Serialize(IMvStreamWriter* writer) const {
  writer->StartObject();
  // The operator key must come first, because CreateItem picks the item kind by an object's first
  // key; the reader below then expects "left" before "right".
  writer->Key("logicalOperator");
  writer->Value(m_operator);
  if (m_left) {
    writer->Key("left");
    m_left->Serialize(writer);
  }
  if (m_right) {
    writer->Key("right");
    m_right->Serialize(writer);
  }
  return writer->EndObject();
}

bool LogicalExpressionItem::Serialize(IMvStreamReader* reader) {
  reader->Value(m_operator);
  if (reader->IsNextKey("left")) {
    delete m_left;
    m_left = m_factory->SerializeItem(reader);
  }
  if (reader->IsNextKey("right")) {
    delete m_right;
    m_right = m_factory->SerializeItem(reader);
  }
  return true;
}

namespace {

// An operand that is a logical item of the other operator goes in parentheses, so that the SQL
// text means what the tree means.
void RenderOperand(std::stringstream& sql, const ExpressionItem* operand, bool parentOr) {
  if (operand == nullptr) return;
  // OR(A, B) under an AND gives (A OR B) AND C, while A OR (B OR C) needs no parentheses. The cast
  // relies on ItemLogical being reported by LogicalExpressionItem alone.
  bool parens = operand->Type() == ItemLogical &&
                static_cast<const LogicalExpressionItem*>(operand)->RendersOr() != parentOr;
  if (parens) sql << '(';
  operand->CreateWhereClause(sql);
  if (parens) sql << ')';
}

}  // namespace

void LogicalExpressionItem::CreateWhereClause(std::stringstream& sql) const {
  RenderOperand(sql, m_left, RendersOr());
  sql << (RendersOr() ? " OR " : " AND ");
  RenderOperand(sql, m_right, RendersOr());
}

}  // namespace MvEventLoggerCommon
