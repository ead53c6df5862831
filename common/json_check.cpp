/*
 * Decides whether a text is exactly one JSON object and, on request, cuts out the raw text of one
 * top-level member. Document drives a set of mutually recursive grammar methods that share one
 * cursor, at_. Each method starts on the first character of its construct and leaves at_ just past
 * it on success. After a failure at_ is not restored, so false has to go straight up to the
 * caller. A Checker serves for one pass.
 */
#include "common/json_check.h"

#include <cstring>

#include "common/json_writer.h"

namespace norv::io {
namespace {

// A recursive-descent reader that only says whether the text parses.
class Checker {
 public:
  explicit Checker(const std::string& text) : text_(text) {}
  // Also notes where the value of the first top-level member whose key is
  // exactly the JSON string "key" (no escapes) lies.
  Checker(const std::string& text, const std::string& key) : text_(text), key_("\"" + key + "\"") {}

  [[nodiscard]] bool Found() const { return valueStart_ != std::string::npos; }
  // Call only when Found is true: substr throws for a start of npos.
  [[nodiscard]] std::string FoundValue() const { return text_.substr(valueStart_, valueEnd_ - valueStart_); }

  bool Document() {
    SkipSpace();
    if (Peek() != '{' || !Value(0)) {
      return false;
    }
    SkipSpace();
    return at_ == text_.size();
  }

 private:
  // The end of the text and a real NUL byte look alike here; no grammar rule accepts either, so
  // callers need no bounds check.
  [[nodiscard]] char Peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  [[nodiscard]] static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  void SkipSpace() {
    // strchr also matches the terminating NUL of its list, so without the last test a NUL byte
    // would pass as space.
    while (at_ < text_.size() && std::strchr(" \t\n\r", text_[at_]) != nullptr && text_[at_] != '\0') {
      ++at_;
    }
  }

  bool Literal(const char* word) {
    const size_t length = std::strlen(word);
    if (text_.compare(at_, length, word) != 0) {
      return false;
    }
    at_ += length;
    return true;
  }

  bool Value(int depth) {
    switch (Peek()) {
      case '{':
        // Bounds the recursion: with a limit of 2, {"a":[1]} passes and {"a":[[1]]} fails.
        return depth < kJsonMaxDepth && Object(depth + 1);
      case '[':
        return depth < kJsonMaxDepth && Array(depth + 1);
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }

  bool Object(int depth) {
    ++at_;  // '{'
    SkipSpace();
    if (Peek() == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      SkipSpace();
      const size_t keyStart = at_;
      if (Peek() != '"' || !String()) {
        return false;
      }
      // Compares the raw key, quotes included. Since key_ carries its quotes, it is empty only
      // when no search was asked for. In {"a":1,"a":2} a search for a keeps offsets 5 to 6, the
      // text 1.
      const bool wanted = depth == 1 && !Found() && !key_.empty() && text_.compare(keyStart, at_ - keyStart, key_) == 0;
      SkipSpace();
      if (Peek() != ':') {
        return false;
      }
      ++at_;
      SkipSpace();
      const size_t valueStart = at_;
      if (!Value(depth)) {
        return false;
      }
      if (wanted) {
        valueStart_ = valueStart;
        valueEnd_ = at_;
      }
      SkipSpace();
      if (Peek() == '}') {
        ++at_;
        return true;
      }
      if (Peek() != ',') {
        return false;
      }
      // The loop now insists on another key, so a trailing comma is refused.
      ++at_;
    }
  }

  bool Array(int depth) {
    ++at_;  // '['
    SkipSpace();
    if (Peek() == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (!Value(depth)) {
        return false;
      }
      SkipSpace();
      if (Peek() == ']') {
        ++at_;
        return true;
      }
      if (Peek() != ',') {
        return false;
      }
      ++at_;
    }
  }

  bool HexDigits(size_t count) {
    for (size_t i = 0; i < count; ++i, ++at_) {
      if (std::strchr("0123456789abcdefABCDEF", Peek()) == nullptr || Peek() == '\0') {
        return false;
      }
    }
    return true;
  }

  bool String() {
    ++at_;  // '"'
    while (at_ < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) {
        return false;
      }
      if (c == '\\') {
        ++at_;
        const char escaped = Peek();
        // On a backslash that ends the text this moves at_ past the size; the '\0' test below then
        // refuses it before at_ is used again.
        ++at_;
        if (escaped == 'u') {
          if (!HexDigits(4)) {
            return false;
          }
        } else if (escaped == '\0' || std::strchr("\"\\/bfnrt", escaped) == nullptr) {
          return false;
        }
        continue;
      }
      const size_t length = Utf8SequenceLength(text_, at_);
      if (length == 0) {
        return false;
      }
      at_ += length;
    }
    return false;  // unterminated
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool Digits() {
    if (!IsDigit(Peek())) {
      return false;
    }
    while (IsDigit(Peek())) {
      ++at_;
    }
    return true;
  }

  bool Number() {
    if (Peek() == '-') {
      ++at_;
    }
    // A leading zero ends the integer part: in 01 the 1 is left over, and the caller refuses it.
    if (Peek() == '0') {
      ++at_;
    } else if (!Digits()) {
      return false;
    }
    if (Peek() == '.') {
      ++at_;
      if (!Digits()) {
        return false;
      }
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++at_;
      if (Peek() == '+' || Peek() == '-') {
        ++at_;
      }
      if (!Digits()) {
        return false;
      }
    }
    return true;
  }

  const std::string& text_;
  const std::string key_;
  size_t at_ = 0;
  size_t valueStart_ = std::string::npos;
  size_t valueEnd_ = 0;
};

}  // namespace

bool IsJsonObject(const std::string& text) { return Checker(text).Document(); }

bool FindJsonMember(const std::string& text, const std::string& key, std::string& value) {
  Checker checker(text, key);
  // The whole text must parse, even what follows the member; otherwise value stays untouched.
  if (!checker.Document() || !checker.Found()) {
    return false;
  }
  value = checker.FoundValue();
  return true;
}

bool JsonPlainString(const std::string& value, std::string& text) {
  // The size test keeps a lone quote from serving as both ends. Refusing backslashes means the
  // inside needs no decoding.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"' || value.find('\\') != std::string::npos) {
    return false;
  }
  text = value.substr(1, value.size() - 2);
  return true;
}

}  // namespace norv::io
