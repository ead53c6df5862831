#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace norv::io {

// Builds one JSON document in memory, with commas and nesting kept right by
// the writer. Strings are bytes: valid UTF-8 passes through (control
// characters, '"' and '\' escaped); each byte that is not part of valid
// UTF-8 is written as the escape of U+DC00 + byte (a lone low surrogate, the
// "surrogateescape" convention), so that a path that is not UTF-8 survives
// the round trip and the document stays ASCII-safe JSON.
class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The name of the next member of the current object.
  JsonWriter& Key(const std::string& name);
  JsonWriter& String(const std::string& value);
  JsonWriter& Number(uint64_t value);
  JsonWriter& SignedNumber(int64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // value, or null when it is empty.
  JsonWriter& StringOrNull(const std::string& value);
  // A value that is already a complete JSON text, copied as it is.
  JsonWriter& Raw(const std::string& json);

  // The document so far, with a final newline once every container is closed.
  [[nodiscard]] std::string Text() const;

 private:
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);

  std::string text_;
  // One entry per open container: true once it holds a member.
  std::vector<bool> hasMember_;
  bool afterKey_ = false;
};

// Length of the valid UTF-8 sequence at s[i] (1 to 4), or 0 when the bytes
// there are not one: overlong forms, surrogates and values beyond U+10FFFF
// are not valid. i must be below s.size().
[[nodiscard]] size_t Utf8SequenceLength(const std::string& s, size_t i);

// s as a JSON string literal, quotes included, escaped as JsonWriter does.
[[nodiscard]] std::string JsonString(const std::string& s);

}  // namespace norv::io
