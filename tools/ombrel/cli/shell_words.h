// Splitting a shell line into words.
#pragma once

#include <string>
#include <vector>

namespace cli {

// Words are separated by blanks. '...' keeps everything up to the next
// quote as it stands; "..." does too, except that \" and \\ stand for the
// character; outside quotes a backslash takes the next character as it is.
// A word that starts with # begins a comment. "" or a message (an open
// quote, a backslash at the end).
std::string SplitShellWords(const std::string& line, std::vector<std::string>* words);

}  // namespace cli
