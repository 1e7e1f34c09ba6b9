// Names cross between the handler, whose names are ISO 8859-1 bytes, and
// the user's terminal, arguments and host file names, which are in the
// locale's character set (UTF-8 on every current system). Every name the
// tool prints or takes passes through here, and the mount's names too.
#pragma once

#include <string>

namespace cli {

// Takes the character set of the locale the environment names (LC_ALL,
// LC_CTYPE, LANG). The plain "C" locale counts as UTF-8: its character set
// has no letters beyond ASCII to offer, and UTF-8 terminals are what it
// runs on today. Called once at start-up.
void UseLocaleCharset();

// A handler name in the locale's character set. A character the locale
// cannot show becomes '?' (never with UTF-8, which holds all of ISO 8859-1).
std::string ToLocale(const std::string& dosName);

// A name typed in the locale's character set as the handler's bytes; false
// when it holds a character outside ISO 8859-1 or bytes that are not text
// in the locale's set.
bool FromLocale(const std::string& typed, std::string* dosName);

// ISO 8859-1 text as UTF-8, whatever the locale (JSON is always UTF-8):
// the first 256 code points, one or two bytes each.
std::string Latin1ToUtf8(const std::string& text);

}  // namespace cli
