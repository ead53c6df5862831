/*
 * Quotes a string for a shell command line, copying it as is when IsPlain accepts every character.
 */
#include "driver/shell_quote.h"

namespace norv::upgrader {
namespace {

bool IsPlain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

std::string QuoteForShell(const std::string& text) {
  bool plain = true;
  for (char c : text) {
    plain = plain && IsPlain(c);
  }
  if (plain) {
    return text;
  }
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped ' and reopens them: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace norv::upgrader
