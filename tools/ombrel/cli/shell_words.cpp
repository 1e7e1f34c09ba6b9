/*
 * Walks a shell line once, gathering characters in a pending word that a blank or the line's end
 * hands over. RunLine passes the finished list to ParseWords.
 */
#include "cli/shell_words.h"

namespace cli {

std::string SplitShellWords(const std::string& line, std::vector<std::string>* words) {
    words->clear();
    std::string word;
    bool inWord = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == ' ' || c == '\t') {
            if (inWord) words->push_back(word);
            word.clear();
            inWord = false;
            continue;
        }
        if (c == '#' && !inWord) break;
        // Set before the quotes are looked at, so that '' gives an empty word instead of none.
        inWord = true;
        if (c == '\\') {
            // On an error, words finished earlier stay in *words.
            if (++i == line.size()) return "a backslash at the end of the line";
            word += line[i];
        } else if (c == '\'') {
            size_t end = line.find('\'', i + 1);
            if (end == std::string::npos) return "a quote (') is not closed";
            word += line.substr(i + 1, end - i - 1);
            i = end;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i == line.size()) return "a quote (\") is not closed";
                if (line[i] == '"') break;
                if (line[i] == '\\' && i + 1 < line.size() &&
                    (line[i + 1] == '"' || line[i + 1] == '\\')) {
                    ++i;
                }
                word += line[i];
            }
        } else {
            word += c;
        }
    }
    if (inWord) words->push_back(word);
    return "";
}

}  // namespace cli
