// Pull reader of the JSON key/value stream. RapidJSON's SAX reader (iterative, strict default
// flags) turns the text into tokens; the reader hands them out one at a time under the same
// expectation rules as the binary reader. The text ends at its first 0 byte inside the payload,
// or at the payload's last byte; nothing beyond the payload is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "eventlogger/MvStreamInterfaces.h"
#include "eventlogger/MvVariant.h"

namespace MvEventLoggerCommon {

// Token kinds handed out by the reader.
enum MvStreamReaderState : int32_t {
  StateNone = 0,
  StateStartObject = 1,
  StateEndObject = 2,
  StateStartArray = 3,
  StateEndArray = 4,
  StateKey = 5,
  StateValue = 6,
};

// Requested value types of the Value overloads.
enum ItemType : uint8_t {
  ItemBool = 1,
  ItemInt8 = 2,
  ItemInt16 = 3,
  ItemInt32 = 4,
  ItemInt64 = 5,
  ItemUInt8 = 6,
  ItemUInt16 = 7,
  ItemUInt32 = 8,
  ItemUInt64 = 9,
  ItemFloat = 10,
  ItemDouble = 11,
  ItemText = 12,
  ItemGuid = 13,
};

// The token source: the text's tokens in document order, as RapidJSON's SAX reader reports
// them, with the parse error (if any) that follows the last one.
class JsonSaxReader {
 public:
  enum TokenKind : uint8_t { TokNull = 7 };  // besides the MvStreamReaderState kinds 1-6
  struct Token {
    uint8_t kind;
    uint8_t type;         // MvVariant type of a value token
    bool inText;          // key or string value: read in place from the text, not the arena
    uint32_t textLength;  // key or string value: its length
    union {
      bool b;
      int32_t i;
      uint32_t u;
      int64_t i64;
      uint64_t u64;
      double d;
      uint64_t textOffset;  // key or string value: its offset in the text or the arena
    };
  };

  JsonSaxReader(const char* text, size_t length);
  // The next token, or null when there is none (end of text or a parse error, see ParseFailed).
  const Token* Next();
  // True when the text has no further token because it is malformed.
  bool ParseFailed() const { return m_pos >= m_tokens.size() && m_parseError != 0; }
  // The characters of a key or string value token.
  const char* Chars(const Token& t) const {
    return (t.inText ? m_text : m_arena.data()) + t.textOffset;
  }
  void Text(const Token& t, std::string& out) const { out.assign(Chars(t), t.textLength); }
  void Fill(const Token& t, MvVariant& v) const;

 private:
  friend struct JsonTokenHandler;
  void Tokenize();

  const char* m_text;
  size_t m_length;
  bool m_tokenized = false;
  std::vector<Token> m_tokens;
  std::string m_arena;  // keys and strings that held escapes, decoded
  size_t m_pos = 0;
  int m_parseError = 0;
};

class MvJsonStreamReader : public MvSingleInterfaceObject<IMvStreamReader, IID_IMvStreamReader> {
 public:
  // Reads [text, text + length) in place; the caller's bytes must outlive the reader.
  MvJsonStreamReader(const char* text, size_t length);
  explicit MvJsonStreamReader(const char* text);

  bool StartObject() override { return Expect(StateStartObject); }
  bool EndObject() override { return Expect(StateEndObject); }
  bool ReadUntilEndObject() override;
  bool StartArray() override { return Expect(StateStartArray); }
  bool EndArray() override { return Expect(StateEndArray); }
  bool ReadKey() override { return Expect(StateKey); }
  bool IsKey(const char* name) override;
  bool IsNextKey(const char* name) override;
  bool SkipValue() override;
  bool Value(bool& v) override;
  bool Value(int8_t& v) override;
  bool Value(int16_t& v) override;
  bool Value(int32_t& v) override;
  bool Value(int64_t& v) override;
  bool Value(uint8_t& v) override;
  bool Value(uint16_t& v) override;
  bool Value(uint32_t& v) override;
  bool Value(uint64_t& v) override;
  bool Value(float& v) override;
  bool Value(double& v) override;
  bool Value(std::string& v) override;
  bool Value(_GUID& v) override;
  bool Value(void** data, size_t& length) override;
  bool HasError() override { return m_parseError || m_error; }
  // The key text when the pending token is a key not yet consumed, else "".
  virtual std::string GetKey();

 private:
  bool GetToken();
  void Consume();
  bool Expect(int32_t kind);
  // The pending value token as a typed value, filled on first use.
  const MvVariant& PendingValue();
  template <class T>
  bool ReadValue(T& out, uint8_t itemType);

  JsonSaxReader m_sax;
  int32_t m_pending = StateNone;
  const JsonSaxReader::Token* m_token = nullptr;  // the pending token
  bool m_filled = false;                          // m_value holds the pending value
  MvVariant m_value;
  const char* m_key = "";  // the key read last, in the text or the reader's arena
  size_t m_keyLength = 0;
  uint8_t m_kindSet = 0;
  uint16_t m_typeSet = 0;
  bool m_parseError = false;
  bool m_error = false;
};

}  // namespace MvEventLoggerCommon
