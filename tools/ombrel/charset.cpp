#include "charset.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <cstring>

namespace cli {

namespace {

constexpr const char* kHandlerCharset = "ISO-8859-1";

// The locale's character set as iconv names it; set by UseLocaleCharset,
// UTF-8 until then.
std::string localeCharset = "UTF-8";

bool SameCharset(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0 || (strcasecmp(a.c_str(), "ISO8859-1") == 0 &&
                                              strcasecmp(b, kHandlerCharset) == 0);
}

// Converts text from one character set to another. With `replace`, a
// character the target set lacks becomes '?'; without it such a character,
// or bytes that are no text in the source set, make the conversion fail.
bool Convert(const std::string& text, const char* from, const char* to, bool replace,
             std::string* out) {
    out->clear();
    if (SameCharset(from, to)) {
        *out = text;
        return true;
    }
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string input = text;
    char* in = input.data();
    size_t inLeft = input.size();
    bool ok = true;
    while (inLeft > 0) {
        char buffer[256];
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        size_t done = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out->append(buffer, static_cast<size_t>(outPtr - buffer));
        if (done != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        if (!replace || inLeft == 0) {
            ok = false;
            break;
        }
        // One source character the target cannot hold: ISO 8859-1 has one
        // byte per character, so skip one byte.
        out->push_back('?');
        ++in;
        --inLeft;
    }
    iconv_close(cd);
    return ok;
}

}  // namespace

void UseLocaleCharset() {
    std::setlocale(LC_CTYPE, "");
    std::string codeset = nl_langinfo(CODESET);
    if (codeset.empty() || codeset == "ANSI_X3.4-1968" || strcasecmp(codeset.c_str(), "ASCII") == 0) {
        codeset = "UTF-8";
    }
    localeCharset = codeset;
    // Only the character set is the locale's: case rules and the rest stay
    // as the handler has them.
    std::setlocale(LC_CTYPE, "C");
}

std::string ToLocale(const std::string& dosName) {
    std::string shown;
    if (!Convert(dosName, kHandlerCharset, localeCharset.c_str(), true, &shown)) {
        // No converter at all: the bytes as they are beat no name.
        return dosName;
    }
    return shown;
}

bool FromLocale(const std::string& typed, std::string* dosName) {
    return Convert(typed, localeCharset.c_str(), kHandlerCharset, false, dosName);
}

}  // namespace cli
