// Hosted utility.library: case-insensitive comparison and bounded formatting.
#include <cstdarg>

#include "host/device_base.h"
#include "host/text_format.h"

namespace host {
namespace {

// Upper case to lower case over ISO 8859-1: A-Z, and the accented capitals
// 0xC0-0xDE except the multiplication sign 0xD7.
UBYTE FoldCase(UBYTE c) {
    if (c >= 'A' && c <= 'Z') return UBYTE(c + 32);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return UBYTE(c + 32);
    return c;
}

class HostUtility final : public UtilityIFace {
public:
    LONG Stricmp(CONST_STRPTR a, CONST_STRPTR b) override {
        const auto* x = reinterpret_cast<const UBYTE*>(a ? a : "");
        const auto* y = reinterpret_cast<const UBYTE*>(b ? b : "");
        for (;; ++x, ++y) {
            LONG diff = LONG(FoldCase(*x)) - LONG(FoldCase(*y));
            if (diff != 0 || *x == 0) return diff;
        }
    }

    LONG SNPrintf(STRPTR buffer, LONG size, CONST_STRPTR format, ...) override {
        va_list args;
        va_start(args, format);
        LONG n = FormatIntoBuffer(buffer, size, format, args);
        va_end(args);
        return n;
    }
};

}  // namespace

UtilityIFace* NewUtilityInterface() { return new HostUtility; }

}  // namespace host
