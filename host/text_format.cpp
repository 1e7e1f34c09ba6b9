// The formatter behind SNPrintf and the requester text.
#include "host/text_format.h"

#include <cstring>

namespace host {
namespace {

// Widths beyond this are taken as this, so a stray format cannot ask for
// gigabytes of padding.
constexpr size_t kMaxWidth = 0xFFFF;

struct Conversion {
    bool leftAlign = false;
    size_t width = 0;
    char kind = 0;      // 'd', 'c', 's', '%', or 0 when not understood
    size_t length = 0;  // characters of the format it spans
};

Conversion ParseConversion(const char* at) {
    Conversion c;
    const char* p = at + 1;
    while (*p == '-') {
        c.leftAlign = true;
        ++p;
    }
    while (*p >= '0' && *p <= '9') {
        c.width = c.width * 10 + size_t(*p - '0');
        if (c.width > kMaxWidth) c.width = kMaxWidth;
        ++p;
    }
    if (*p == 'l' && (p[1] == 'd' || p[1] == 'c')) {
        c.kind = p[1];
        p += 2;
    } else if (*p == 's' || *p == '%') {
        c.kind = *p;
        ++p;
    } else {
        // Not one we know: the '%' and what was read stand as they are.
        c.kind = 0;
    }
    c.length = size_t(p - at);
    return c;
}

void AppendPadded(std::string& out, const std::string& text, const Conversion& c) {
    size_t fill = text.size() < c.width ? c.width - text.size() : 0;
    if (!c.leftAlign) out.append(fill, ' ');
    out += text;
    if (c.leftAlign) out.append(fill, ' ');
}

LONG NextLong(const FormatArgs& args) { return args.nextLong ? args.nextLong() : 0; }

const char* NextString(const FormatArgs& args) {
    const char* s = args.nextString ? args.nextString() : nullptr;
    return s ? s : "";
}

}  // namespace

std::string FormatText(const char* format, const FormatArgs& args) {
    std::string out;
    if (!format) return out;
    for (const char* p = format; *p;) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        Conversion c = ParseConversion(p);
        switch (c.kind) {
            case 'd': AppendPadded(out, std::to_string(NextLong(args)), c); break;
            case 'c': AppendPadded(out, std::string(1, char(UBYTE(NextLong(args)))), c); break;
            case 's': AppendPadded(out, NextString(args), c); break;
            case '%': out += '%'; break;
            default: out.append(p, c.length); break;
        }
        p += c.length;
    }
    return out;
}

LONG FormatIntoBuffer(char* buffer, LONG size, const char* format, va_list args) {
    if (!buffer || size <= 0) return 0;
    va_list ap;
    va_copy(ap, args);
    // %ld and %lc take a LONG: varargs promote it to int, never to long.
    FormatArgs from;
    from.nextLong = [&ap]() -> LONG { return LONG(va_arg(ap, int)); };
    from.nextString = [&ap]() -> const char* { return va_arg(ap, const char*); };
    std::string text = FormatText(format, from);
    va_end(ap);
    size_t n = text.size() < size_t(size) - 1 ? text.size() : size_t(size) - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return LONG(n);
}

}  // namespace host
