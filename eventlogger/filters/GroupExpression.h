// A nested filter in parentheses: either a filter object built with AddExpressionGroup (one
// reference held) or, when read from a stream, a nested tree of items (owned).
#pragma once

#include "eventlogger/filters/MvEventFilterInterfaces.h"

namespace MvEventLoggerCommon {

class GroupExpression : public ExpressionItem {
 public:
  // Takes one reference of `filter` (null gives a group without content).
  GroupExpression(IExpressionItemFactory* factory, IMvEventFilterCommon* filter = nullptr,
                  ExpressionItem* tree = nullptr);
  ~GroupExpression() override;

  bool Serialize(IMvStreamWriter* writer) const override;
  bool Serialize(IMvStreamReader* reader) override;
  int16_t Type() const override { return ItemComparison; }
  bool Validate() const override;
  int32_t Clone(IExpressionItemFactory* factory, ExpressionItem** out) const override;
  Result<ExpressionItem*, int32_t> AddExpression(ExpressionItem& other) override;
  int32_t Execute(const MvEventEntity* event, const IMvEventFilterItem* values,
                  bool& result) const override;
  void CreateWhereClause(std::stringstream& sql) const override;

 private:
  IExpressionItemFactory* m_factory;
  IMvEventFilterCommon* m_filter;
  ExpressionItem* m_tree;
};

}  // namespace MvEventLoggerCommon
