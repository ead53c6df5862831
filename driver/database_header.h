#pragma once

#include <cstddef>
#include <string>

namespace norv::upgrader {

// The bytes of an SQLite database's header that name its format.
inline constexpr size_t kDatabaseHeaderSize = 100;

// The format name (format/format_names.h) of the database whose first bytes
// are header: the mark is read at the header's fixed offsets, user_version
// at byte 60 and application_id at byte 68, both big-endian. False with why
// when header is not the start of an SQLite database; name is then untouched.
[[nodiscard]] bool DatabaseFormatOfHeader(const std::string& header, std::string& name, std::string& why);

}  // namespace norv::upgrader
