// Host-internal: the one formatter behind utility's SNPrintf and the
// requester text. Supports %ld and %lc (a LONG), %s, %% with an optional
// '-' flag and width; other conversions are copied as they stand.
#pragma once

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

}  // namespace host
