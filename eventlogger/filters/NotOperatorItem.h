// The NOT item of a filter tree: negates its one owned operand.
#pragma once

#include "eventlogger/filters/MvEventFilterInterfaces.h"

namespace MvEventLoggerCommon {

// Owns the single operand of a negation and deletes it in the destructor, which takes the whole
// subtree along; the operand may be null until one is added or read, and until then Validate
// returns false and Execute reports an invalid state.
class NotOperatorItem : public ExpressionItem {
 public:
  NotOperatorItem(IExpressionItemFactory* factory, ExpressionItem* operand = nullptr)
      : m_operand(operand), m_factory(factory) {}
  ~NotOperatorItem() override { delete m_operand; }

  bool Serialize(IMvStreamWriter* writer) const override;
  bool Serialize(IMvStreamReader* reader) override;
  int16_t Type() const override { return ItemNot; }
  bool Validate() const override { return m_operand != nullptr && m_operand->Validate(); }
  int32_t Clone(IExpressionItemFactory* factory, ExpressionItem** out) const override;
  Result<ExpressionItem*, int32_t> AddExpression(ExpressionItem& other) override;
  int32_t Execute(const MvEventEntity* event, const IMvEventFilterItem* values,
                  bool& result) const override;
  void CreateWhereClause(std::stringstream& sql) const override;

 private:
  ExpressionItem* m_operand;
  // Not owned; reading from a stream creates the operand through it.
  IExpressionItemFactory* m_factory;
};

}  // namespace MvEventLoggerCommon
