// The AND / OR item of a filter tree: two owned operands and a signed 16-bit operator
// (1 OR; 0, and in the in-memory test every other value, AND).
#pragma once

#include "eventlogger/filters/MvEventFilterInterfaces.h"

namespace MvEventLoggerCommon {

class LogicalExpressionItem : public ExpressionItem {
 public:
  LogicalExpressionItem(IExpressionItemFactory* factory, int16_t op, ExpressionItem* left = nullptr,
                        ExpressionItem* right = nullptr)
      : m_factory(factory), m_left(left), m_right(right), m_operator(op) {}
  ~LogicalExpressionItem() override;

  bool Serialize(IMvStreamWriter* writer) const override;
  bool Serialize(IMvStreamReader* reader) override;
  int16_t Type() const override { return ItemLogical; }
  bool Validate() const override;
  int32_t Clone(IExpressionItemFactory* factory, ExpressionItem** out) const override;
  Result<ExpressionItem*, int32_t> AddExpression(ExpressionItem& other) override;
  int32_t Execute(const MvEventEntity* event, const IMvEventFilterItem* values,
                  bool& result) const override;
  void CreateWhereClause(std::stringstream& sql) const override;

  // True when the item renders as OR in SQL (any operator but 0).
  bool RendersOr() const { return m_operator != MvAnd; }
  ExpressionItem* Left() const { return m_left; }
  ExpressionItem* Right() const { return m_right; }

 private:
  IExpressionItemFactory* m_factory;
  ExpressionItem* m_left;
  ExpressionItem* m_right;
  int16_t m_operator;
};

// Joins `other` behind a leaf (comparison item or group): a logical `other` takes `self` as its
// left operand; anything else is joined with a new counted AND item.
Result<ExpressionItem*, int32_t> JoinAsOperand(IExpressionItemFactory* factory,
                                               ExpressionItem& self, ExpressionItem& other);

}  // namespace MvEventLoggerCommon
