#pragma once

#include <string>

namespace norv::format {

// A "file:" URI for the database at path, with query (for example
// "immutable=1" or "mode=ro") after it. Every byte but the unreserved
// characters and "/" is percent-encoded, so that no "?", "#" or "%" in the
// path is read as part of the URI. An absolute path gets an empty authority
// ("file:///..."), so that a path starting "//" is not taken for one.
[[nodiscard]] std::string DatabaseUri(const std::string& path, const std::string& query);

}  // namespace norv::format
