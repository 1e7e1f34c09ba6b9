// The exact form of a disk name: the one way the tool writes a name's
// PETSCII bytes as text and reads typed text back as those bytes. Listings,
// messages, extracted host names, the mount's names and every command's
// name arguments use it, so that each name shown reaches the one file it
// was read from.
//
// A byte shows as the character the handler shows for it wherever that
// character stands for this byte alone:
//   0x41-0x5A  a-z              0x61-0x7A  A-Z
//   0x2A       U+00B7 middle dot (the star; a typed '*' is a pattern)
//   0x2F       '\'   0x3A '|'   0x5C U+00A3 pound sign
//   0x5F       '{'  (left arrow)             0x7B '_'
//   0xFF       '~'  (pi, as cc1541 writes a typed '~'), but "#ff" where
//              digits 1-999 follow it to the name's end, which would read
//              as the "~N" that numbers later files of one name
//   0x20-0x22, 0x24-0x29, 0x2B-0x2E, 0x30-0x39, 0x3B-0x3E, 0x40, 0x5B, 0x5D, 0x5E
//              themselves
// Every other byte is written "#xx", two lower-case hex digits (typed in
// either case): control codes 0x00-0x1F and 0x80-0x9F, 0x60, 0x7C-0xFE,
// the shifted letters 0xC1-0xDA, '#' itself (#23) and '?' (#3f, as a
// typed '?' is a pattern where names select files; elsewhere it is typed
// for itself). A '#' that two hex
// digits do not follow is typed for itself. A name that is all dots (".",
// "..") starts with #2e, so no name reads as a folder's own entries.
// 0xA0 ends a name on the disk and is in none.
#pragma once

#include <string>

namespace cli {

// The exact form of a name's bytes (up to its first 0xA0), in the locale's
// character set; a plain character the locale cannot show is escaped.
std::string ExactName(const std::string& petscii);

// The bytes of a name typed in its exact form (in the locale's character
// set). False with *why set when the text holds a character no byte shows
// as, or "#a0".
bool ParseExactName(const std::string& typed, std::string* petscii, std::string* why);

// The same two in ISO 8859-1 characters rather than the locale's: for
// callers that already hold text in the handler's character set.
std::string ExactNameLatin1(const std::string& petscii);
bool ParseExactNameLatin1(const std::string& typed, std::string* petscii, std::string* why);

}  // namespace cli
