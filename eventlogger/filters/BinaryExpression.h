// The class template of the filter's comparison items: an operator and a constant of type T,
// compared with one property of an event. Each kind derives from its instance and gives the
// property it reads, its keys and its SQL text.
#pragma once

#include <new>
#include <string>

#include "eventlogger/filters/LogicalExpressionItem.h"
#include "eventlogger/filters/MvEventFilterInterfaces.h"

namespace MvEventLoggerCommon {

template <class Derived, class T>
class BinaryExpression : public ExpressionItem {
 public:
  // With a constant: the form of the filter's building operations.
  BinaryExpression(IExpressionItemFactory* factory, const T& value, int16_t op)
      : m_factory(factory),
        m_operator(op),
        m_value(value),
        m_key(Derived::kKey),
        m_column(Derived::kColumn) {}
  // Without a constant: the form in which the item reader creates an item before reading it.
  BinaryExpression(IExpressionItemFactory* factory, const char* key, const char* column)
      : m_factory(factory), m_operator(0), m_value{}, m_key(key), m_column(column) {}

  // {key: constant, [extra members,] "operator": op}
  bool Serialize(IMvStreamWriter* writer) const override {
    writer->StartObject();
    writer->Key(m_key.c_str());
    WriteValue(writer, m_value);
    OnSerialize(writer);
    writer->Key("operator");
    writer->Value(m_operator);
    return writer->EndObject();
  }
  // Entered behind the kind's key; fields that are missing or do not convert keep their value.
  bool Serialize(IMvStreamReader* reader) override {
    ReadValue(reader, m_value);
    OnSerialize(reader);
    if (reader->IsKey("operator")) reader->Value(m_operator);
    return true;
  }
  int16_t Type() const override { return ItemComparison; }
  bool Validate() const override { return true; }
  int32_t Clone(IExpressionItemFactory* factory, ExpressionItem** out) const override {
    if (out == nullptr) return MV_E_POINTER;
    auto* copy = new (std::nothrow) Derived(factory, m_key.c_str(), m_column.c_str());
    if (copy == nullptr) return MV_E_OUTOFMEMORY;
    copy->m_operator = m_operator;
    copy->m_value = m_value;
    OnClone(copy);
    *out = copy;
    return MV_S_OK;
  }
  Result<ExpressionItem*, int32_t> AddExpression(ExpressionItem& other) override {
    return JoinAsOperand(m_factory, *this, other);
  }
  int32_t Execute(const MvEventEntity* event, const IMvEventFilterItem* values,
                  bool& result) const override {
    if (event == nullptr) return MV_E_POINTER;
    result = Compare(m_operator, m_value, event, values);
    return MV_S_OK;
  }

  virtual void OnClone(Derived* copy) const {}
  virtual bool Compare(int16_t op, const T& value, const MvEventEntity* event,
                       const IMvEventFilterItem* values) const = 0;
  virtual void OnSerialize(IMvStreamWriter* writer) const {}
  // Reads the kind's extra members; leaves the reader at the key that follows them.
  virtual void OnSerialize(IMvStreamReader* reader) { reader->ReadKey(); }

  int16_t Operator() const { return m_operator; }
  const T& Constant() const { return m_value; }

 protected:
  static void WriteValue(IMvStreamWriter* w, uint16_t v) { w->Value(v); }
  static void WriteValue(IMvStreamWriter* w, int16_t v) { w->Value(static_cast<uint16_t>(v)); }
  static void WriteValue(IMvStreamWriter* w, uint32_t v) { w->Value(v); }
  static void WriteValue(IMvStreamWriter* w, uint64_t v) { w->Value(v); }
  static void WriteValue(IMvStreamWriter* w, bool v) { w->Value(v); }
  static void WriteValue(IMvStreamWriter* w, const _GUID& v) { w->Value(v); }
  static void WriteValue(IMvStreamWriter* w, const std::string& v) { w->Value(v.c_str()); }
  static void ReadValue(IMvStreamReader* r, uint16_t& v) { r->Value(v); }
  static void ReadValue(IMvStreamReader* r, int16_t& v) {
    uint16_t u;
    if (r->Value(u)) v = static_cast<int16_t>(u);
  }
  static void ReadValue(IMvStreamReader* r, uint32_t& v) { r->Value(v); }
  static void ReadValue(IMvStreamReader* r, uint64_t& v) { r->Value(v); }
  static void ReadValue(IMvStreamReader* r, bool& v) { r->Value(v); }
  static void ReadValue(IMvStreamReader* r, _GUID& v) { r->Value(v); }
  static void ReadValue(IMvStreamReader* r, std::string& v) { r->Value(v); }

  IExpressionItemFactory* m_factory;
  int16_t m_operator;
  T m_value;
  std::string m_key;
  std::string m_column;
};

}  // namespace MvEventLoggerCommon
