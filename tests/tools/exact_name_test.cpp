// The exact form of disk names: every byte a name can hold comes back from
// its text as the same byte, and the text the handler shows is kept
// wherever it stands for one byte alone.
#include "local/exact_name.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "format/format.h"

namespace {

using cli::ExactNameLatin1;
using cli::ParseExactNameLatin1;

std::string Byte(int code) { return std::string(1, static_cast<char>(code)); }

std::string Parsed(const std::string& typed) {
    std::string petscii, why;
    EXPECT_TRUE(ParseExactNameLatin1(typed, &petscii, &why)) << typed << ": " << why;
    return petscii;
}

// The handler's reading of a one-byte name.
std::string HandlerShows(int code) {
    UBYTE field[16];
    std::fill(field, field + 16, 0xA0);
    field[0] = static_cast<UBYTE>(code);
    char shown[17];
    ombrel::copy64name(shown, field, 16);
    return shown;
}

TEST(ExactNameTest, EveryByteButTheFillComesBackAndNoTwoShareAForm) {
    std::set<std::string> forms;
    for (int code = 0; code < 256; ++code) {
        if (code == 0xA0) continue;
        SCOPED_TRACE(code);
        // Alone, between letters and repeated, so that an escape next to
        // plain text or to another escape is read back right.
        for (const std::string& name : {Byte(code), 'a' + Byte(code) + "1", Byte(code) + Byte(code) + "#"}) {
            std::string form = ExactNameLatin1(name);
            EXPECT_EQ(Parsed(form), name) << form;
            // Usable as a host file name as it stands.
            EXPECT_EQ(form.find('/'), std::string::npos);
            EXPECT_EQ(form.find('\0'), std::string::npos);
            EXPECT_NE(form, ".");
            EXPECT_NE(form, "..");
        }
        forms.insert(ExactNameLatin1(Byte(code)));
        // A byte shown plain shows as the handler shows it, so a name the
        // handler made reads the same here.
        std::string form = ExactNameLatin1(Byte(code));
        // (The tilde is no character of the handler's: it reads 0xFF as '_'.)
        if (form[0] != '#' && form != "~") {
            EXPECT_EQ(form, HandlerShows(code));
        }
    }
    EXPECT_EQ(forms.size(), 255u);
}

TEST(ExactNameTest, FormsOfNamesTheHandlerFoldsTogether) {
    struct Case {
        std::string petscii;
        std::string form;
    };
    const Case cases[] = {
        {"GAME", "game"},
        {"game", "GAME"},
        {"\xC7\xC1\xCD\xC5", "#c7#c1#cd#c5"},  // shifted letters, read as "____" by the handler
        {"\x60", "#60"},
        {"\x7B", "_"},
        {"A*B", "a\xB7" "b"},
        {"1\x5C", "1\xA3"},
        {"\x5F", "{"},
        {"/:", "\\|"},
        {"#1", "#231"},
        {".", "#2e"},
        {"..", "#2e."},
        {".A", ".a"},
        {"AB\xA0\xA0\xA0", "ab"},  // the fill ends the name
        {"\x0D", "#0d"},
        {"WHY?", "why#3f"},  // a typed '?' is a pattern where names select files
        // A tilde is 0xFF, but where it would read as a later file's "~N".
        {"FILE\xFF", "file~"},
        {"A\xFF" "2", "a#ff2"},
        {"A\xFF" "02", "a~02"},
        {"A\xFF" "2\xFF", "a~2~"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        EXPECT_EQ(ExactNameLatin1(c.petscii), c.form);
        EXPECT_EQ(Parsed(c.form), c.petscii.substr(0, c.petscii.find('\xA0')));
    }
}

TEST(ExactNameTest, TypedForms) {
    // Escapes in either case; a '#' no two hex digits follow stands for itself.
    EXPECT_EQ(Parsed("#C1#c1"), "\xC1\xC1");
    EXPECT_EQ(Parsed("a#b"), "A#B");
    EXPECT_EQ(Parsed("#4"), "#4");
    EXPECT_EQ(Parsed("#"), "#");
    EXPECT_EQ(Parsed("?"), "?");
    EXPECT_EQ(Parsed(""), "");
    for (const std::string& typed : {std::string("#a0"), std::string("x#A0"), std::string("*"),
                                     std::string("a/b"), std::string("a:b"), std::string("\xE9"),
                                     std::string("`"), std::string("\x0D")}) {
        SCOPED_TRACE(typed);
        std::string petscii, why;
        EXPECT_FALSE(ParseExactNameLatin1(typed, &petscii, &why));
        EXPECT_FALSE(why.empty());
    }
}

TEST(ExactNameTest, LocaleFormIsUtf8) {
    // The test program runs with the default (UTF-8) locale set.
    EXPECT_EQ(cli::ExactName("A*\x5C"), "a\xC2\xB7\xC2\xA3");
    std::string petscii, why;
    ASSERT_TRUE(cli::ParseExactName("a\xC2\xB7\xC2\xA3#c1", &petscii, &why)) << why;
    EXPECT_EQ(petscii, "A*\x5C\xC1");
    EXPECT_FALSE(cli::ParseExactName("\xE2\x8B\x85", &petscii, &why));  // U+22C5 is not the star
}

}  // namespace
