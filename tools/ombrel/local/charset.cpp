#include "local/charset.h"

#include <iconv.h>
#include <langinfo.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <clocale>
#include <cstring>

namespace cli {

namespace {

constexpr const char* kHandlerCharset = "ISO-8859-1";

// The locale's character set as iconv names it; set by UseLocaleCharset,
// UTF-8 until then.
std::string localeCharset = "UTF-8";
// Whether localeCharset is UTF-8, which every name conversion asks; set with it.
bool localeIsUtf8 = true;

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
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // No converter (a static program finds only the built-in ones):
        // the bytes as they are beat refusing every name.
        *out = text;
        return true;
    }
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

bool IsUtf8(const std::string& charset) {
    return strcasecmp(charset.c_str(), "UTF-8") == 0 || strcasecmp(charset.c_str(), "UTF8") == 0;
}

// False for bytes that are not UTF-8 and for code points above 0xFF.
bool Utf8ToLatin1(const std::string& text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            *out += static_cast<char>(c);
            continue;
        }
        // Only C2 and C3 lead to code points 0x80 to 0xFF.
        if ((c != 0xC2 && c != 0xC3) || i + 1 >= text.size()) return false;
        unsigned char next = static_cast<unsigned char>(text[i + 1]);
        if ((next & 0xC0) != 0x80) return false;
        *out += static_cast<char>(((c & 0x1F) << 6) | (next & 0x3F));
        ++i;
    }
    return true;
}

// The locale name setlocale(LC_CTYPE, "") would take from the environment:
// the first of LC_ALL, LC_CTYPE and LANG that is set and not empty.
std::string EnvironmentCtypeName() {
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') return value;
    }
    return "C";
}

// True when the locale's name alone settles that names show as UTF-8: the
// plain locale (ASCII, which counts as UTF-8) and a name whose character
// set part ("language_TERRITORY.codeset@modifier") is UTF-8 in any spelling.
// Loading the locale would only confirm it, and costs the process its
// character tables and the converter cache in memory for its whole run.
bool NamedUtf8(const std::string& name) {
    if (name == "C" || name == "POSIX") return true;
    size_t dot = name.find('.');
    if (dot == std::string::npos) return false;
    std::string codeset;
    for (size_t i = dot + 1; i < name.size() && name[i] != '@'; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (std::isalnum(c)) codeset += static_cast<char>(std::tolower(c));
    }
    return codeset == "utf8";
}

}  // namespace

std::string Latin1ToUtf8(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void UseLocaleCharset() {
    if (NamedUtf8(EnvironmentCtypeName())) {
        localeCharset = "UTF-8";
        localeIsUtf8 = true;
        return;
    }
    std::setlocale(LC_CTYPE, "");
    std::string codeset = nl_langinfo(CODESET);
    if (codeset.empty() || codeset == "ANSI_X3.4-1968" || strcasecmp(codeset.c_str(), "ASCII") == 0) {
        codeset = "UTF-8";
    }
    localeCharset = codeset;
    localeIsUtf8 = IsUtf8(codeset);
    // Only the character set is the locale's: case rules and the rest stay
    // as the handler has them.
    std::setlocale(LC_CTYPE, "C");
}

std::string ToLocale(const std::string& dosName) {
    if (localeIsUtf8) return Latin1ToUtf8(dosName);
    std::string shown;
    Convert(dosName, kHandlerCharset, localeCharset.c_str(), true, &shown);
    return shown;
}

bool FromLocale(const std::string& typed, std::string* dosName) {
    if (localeIsUtf8) return Utf8ToLatin1(typed, dosName);
    return Convert(typed, localeCharset.c_str(), kHandlerCharset, false, dosName);
}

}  // namespace cli
