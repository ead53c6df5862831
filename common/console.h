#pragma once

#include <cstdio>
#include <string>

namespace norv::io {

// One diagnostic line on standard output: the text, a newline, and a flush,
// so that it reaches the console even if the device dies right after. errno
// is kept, so a caller may still report the cause of what it explains.
void PrintLine(const std::string& text);

// Sends PrintLine's lines to stream from now on (nullptr: standard output
// again), for a program whose standard output carries a report.
void SetPrintLineStream(std::FILE* stream);

}  // namespace norv::io
