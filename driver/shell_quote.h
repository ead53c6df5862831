#pragma once

#include <string>

namespace norv::upgrader {

// Makes text one shell word that stands for itself. Text made only of
// letters, digits and / . _ - is returned unchanged (so is the empty text);
// anything else is put in single quotes, each ' written as '\''.
[[nodiscard]] std::string QuoteForShell(const std::string& text);

}  // namespace norv::upgrader
