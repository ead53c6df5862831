#pragma once

#include <string>

namespace norv::io {

// Whether text is exactly one well-formed JSON object (RFC 8259), with
// whitespace allowed around it: strings of valid UTF-8 with only the
// defined escapes, numbers in JSON's grammar, containers nested at most
// kJsonMaxDepth deep. For embedding a document another program wrote into
// one of ours without letting it break ours.
[[nodiscard]] bool IsJsonObject(const std::string& text);

inline constexpr int kJsonMaxDepth = 64;

// The value of the first member of the top-level object named key (a name
// written without escapes), as the JSON text it is written as. False when
// text is not one well-formed object (IsJsonObject) or has no such member;
// value is written only on success.
[[nodiscard]] bool FindJsonMember(const std::string& text, const std::string& key, std::string& value);

// The characters of a JSON string value without escapes ("\"abc\"" gives
// abc). False for any other value, or one with an escape: a reader that
// shows it to people then shows the JSON text instead.
[[nodiscard]] bool JsonPlainString(const std::string& value, std::string& text);

}  // namespace norv::io
