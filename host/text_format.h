// Host-internal: the one formatter behind utility's SNPrintf and the
// requester text. Supports %ld and %lc (a LONG), %s, %% with an optional
// '-' flag and width; other conversions are copied as they stand.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>

#include "platform/types.h"

namespace host {

// Supplies the next argument: as a LONG for %ld / %lc, as a string for %s.
struct FormatArgs {
    std::function<LONG()> nextLong;
    std::function<const char*()> nextString;
};

std::string FormatText(const char* format, const FormatArgs& args);

// utility's SNPrintf over a va_list (promoted ints for %ld and %lc,
// pointers for %s): formats into buffer, never more than size bytes,
// terminated when size > 0. Returns the length written.
LONG FormatIntoBuffer(char* buffer, LONG size, const char* format, va_list args);

}  // namespace host
