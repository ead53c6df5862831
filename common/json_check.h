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

}  // namespace norv::io
