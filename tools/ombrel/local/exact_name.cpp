#include "local/exact_name.h"

#include <array>
#include <cstdio>

#include "local/charset.h"

namespace cli {

namespace {

constexpr unsigned char kFill = 0xA0;  // ends a name in its field
constexpr unsigned char kEscape = '#';
constexpr unsigned char kQuestion = '?';
// cc1541 writes a typed '~' as 0xFF (a pi on the C64), and editors' backup
// names end in one: the byte shows as the tilde.
constexpr unsigned char kTildeByte = 0xFF;

// For each PETSCII byte, the ISO 8859-1 character it shows as, or 0 when
// it is always escaped. Built from the handler's reading of names, leaving
// out every character that the handler reads for more than one byte or
// cannot write back as the same byte.
std::array<unsigned char, 256> BuildPlainTable() {
    std::array<unsigned char, 256> plain{};
    for (int code = 0x20; code <= 0x40; ++code) plain[code] = static_cast<unsigned char>(code);
    plain[kEscape] = 0;
    plain[0x2A] = 0xB7;
    plain[0x2F] = '\\';
    plain[0x3A] = '|';
    for (int code = 0x41; code <= 0x5A; ++code) plain[code] = static_cast<unsigned char>(code + 0x20);
    plain[0x5B] = '[';
    plain[0x5C] = 0xA3;
    plain[0x5D] = ']';
    plain[0x5E] = '^';
    plain[0x5F] = '{';
    for (int code = 0x61; code <= 0x7A; ++code) plain[code] = static_cast<unsigned char>(code - 0x20);
    plain[0x7B] = '_';
    plain[kTildeByte] = '~';
    return plain;
}

const std::array<unsigned char, 256>& PlainTable() {
    static const std::array<unsigned char, 256> table = BuildPlainTable();
    return table;
}

// The inverse: for each ISO 8859-1 character, 1 + the byte it stands for,
// or 0 when no byte shows as it.
const std::array<int, 256>& ByteTable() {
    static const std::array<int, 256> table = [] {
        std::array<int, 256> bytes{};
        const auto& plain = PlainTable();
        for (int code = 0; code < 256; ++code) {
            if (plain[code] != 0) bytes[plain[code]] = code + 1;
        }
        return bytes;
    }();
    return table;
}

std::string Escape(unsigned char byte) {
    char text[4];
    std::snprintf(text, sizeof text, "#%02x", byte);
    return text;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool AllDots(const std::string& petscii) {
    for (unsigned char c : petscii) {
        if (c != '.') return false;
    }
    return !petscii.empty();
}

// Whether text is what a name's "~N" shows after the tilde: 1 to 999, no
// leading zero.
bool OrdinalDigits(const std::string& text) {
    return !text.empty() && text.size() <= 3 && text[0] != '0' &&
           text.find_first_not_of("0123456789") == std::string::npos;
}

// The name's bytes up to its first 0xA0.
std::string NameProper(const std::string& petscii) { return petscii.substr(0, petscii.find(static_cast<char>(kFill))); }

// Builds the exact form; `showable` tells whether a plain character other
// than ASCII may stand as it is.
template <typename Showable>
std::string Format(const std::string& petscii, Showable showable) {
    std::string name = NameProper(petscii);
    std::string out;
    const auto& plain = PlainTable();
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char byte = static_cast<unsigned char>(name[i]);
        unsigned char shown = plain[byte];
        bool dotName = i == 0 && AllDots(name);
        // A '?' selects any character where names are patterns; typed, it
        // still stands for itself where they are not.
        bool pattern = byte == kQuestion;
        // A tilde that digits end the name after would read as "~N".
        bool ordinal = byte == kTildeByte && OrdinalDigits(name.substr(i + 1));
        if (shown == 0 || dotName || pattern || ordinal || (shown >= 0x80 && !showable(shown))) {
            out += Escape(byte);
        } else {
            out += static_cast<char>(shown);
        }
    }
    return out;
}

}  // namespace

std::string ExactNameLatin1(const std::string& petscii) {
    return Format(petscii, [](unsigned char) { return true; });
}

std::string ExactName(const std::string& petscii) {
    std::string latin1 = Format(petscii, [](unsigned char c) {
        std::string shown = ToLocale(std::string(1, static_cast<char>(c)));
        return shown != "?";
    });
    return ToLocale(latin1);
}

bool ParseExactNameLatin1(const std::string& typed, std::string* petscii, std::string* why) {
    petscii->clear();
    const auto& bytes = ByteTable();
    for (size_t i = 0; i < typed.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(typed[i]);
        if (c == kEscape && i + 2 < typed.size() && HexDigit(typed[i + 1]) >= 0 &&
            HexDigit(typed[i + 2]) >= 0) {
            int byte = HexDigit(typed[i + 1]) * 16 + HexDigit(typed[i + 2]);
            if (byte == kFill) {
                *why = "#a0 ends a name on the disk and is in none";
                return false;
            }
            *petscii += static_cast<char>(byte);
            i += 2;
            continue;
        }
        if (c == kEscape) {
            *petscii += static_cast<char>(kEscape);
            continue;
        }
        if (bytes[c] == 0) {
            std::string shown = ToLocale(std::string(1, static_cast<char>(c)));
            if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) shown = Escape(c).replace(0, 1, "0x");
            *why = "\"" + shown + "\" stands for no character of a disk name (#xx types any byte)";
            return false;
        }
        *petscii += static_cast<char>(bytes[c] - 1);
    }
    return true;
}

bool ParseExactName(const std::string& typed, std::string* petscii, std::string* why) {
    std::string latin1;
    if (!FromLocale(typed, &latin1)) {
        *why = "the name holds a character that stands for no character of a disk name (#xx types any byte)";
        return false;
    }
    return ParseExactNameLatin1(latin1, petscii, why);
}

}  // namespace cli
