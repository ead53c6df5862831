/*
 * Turns values into JSON text held in one growing string. Container and value methods pass through
 * BeforeValue, which decides about the comma, and quoted text goes through JsonString, which
 * checks each byte sequence with Utf8SequenceLength before copying or escaping it. A stack with
 * one flag per open container and a flag for a pending key are the shared state, so calls must
 * follow document order: Key, then exactly one value, with Begin and End calls paired.
 */
#include "common/json_writer.h"

namespace norv::io {
namespace {

void AppendEscape(std::string& out, unsigned codePoint) {
  static const char kDigits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out += kDigits[(codePoint >> shift) & 0xfu];
  }
}

}  // namespace

// Length of the valid UTF-8 sequence at s[i] (1 to 4), or 0 when the bytes
// there are not one: overlong forms, surrogates and values beyond U+10FFFF
// are not valid.
size_t Utf8SequenceLength(const std::string& s, size_t i) {
  const auto byte = [&s](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  unsigned codePoint = 0;
  if (lead < 0x80) {
    return 1;
  }
  // Leads 0xc0 and 0xc1 could only start overlong forms, and those above 0xf4 only values past
  // U+10FFFF.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    codePoint = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    codePoint = lead & 0x0fu;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    codePoint = lead & 0x07u;
  } else {
    return 0;
  }
  // Must come before the loop, which reads every continuation byte without checking the end.
  if (i + length > s.size()) {
    return 0;
  }
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) {
      return 0;
    }
    codePoint = (codePoint << 6) | (byte(i + k) & 0x3fu);
  }
  // Indexed by length: e0 80 80 decodes to 0, below 0x800, and is refused as overlong.
  static const unsigned kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (codePoint < kSmallest[length] || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)) {
    return 0;
  }
  return length;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t length = Utf8SequenceLength(s, i);
    if (length == 0) {
      AppendEscape(out, 0xdc00u + c);
      ++i;
      continue;
    }
    if (length > 1) {
      out.append(s, i, length);
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      AppendEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
    i += length;
  }
  out += '"';
  return out;
}

void JsonWriter::BeforeValue() {
  // Key has already placed the comma, so its value must add none: {"a":1,"b":2 gets its one comma
  // from the second Key.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasMember_.empty()) {
    if (hasMember_.back()) {
      text_ += ',';
    }
    hasMember_.back() = true;
  }
}

void JsonWriter::Open(char bracket) {
  BeforeValue();
  text_ += bracket;
  // Pushed after BeforeValue, which must mark the parent's entry and not the new container's.
  hasMember_.push_back(false);
}

void JsonWriter::Close(char bracket) {
  if (!hasMember_.empty()) {
    hasMember_.pop_back();
  }
  text_ += bracket;
}

JsonWriter& JsonWriter::BeginObject() {
  Open('{');
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  Close('}');
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Open('[');
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  Close(']');
  return *this;
}

JsonWriter& JsonWriter::Key(const std::string& name) {
  BeforeValue();
  text_ += JsonString(name);
  text_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(const std::string& value) {
  BeforeValue();
  text_ += JsonString(value);
  return *this;
}

JsonWriter& JsonWriter::Number(uint64_t value) {
  BeforeValue();
  text_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::SignedNumber(int64_t value) {
  BeforeValue();
  text_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  text_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  text_ += "null";
  return *this;
}

// Null and String each call BeforeValue, so calling it here too would add a stray comma.
JsonWriter& JsonWriter::StringOrNull(const std::string& value) { return value.empty() ? Null() : String(value); }

JsonWriter& JsonWriter::Raw(const std::string& json) {
  BeforeValue();
  text_ += json;
  return *this;
}

std::string JsonWriter::Text() const { return hasMember_.empty() ? text_ + "\n" : text_; }

}  // namespace norv::io
