// Splitting of a command line into the argument vector that the process launcher executes.
// No shell takes part: blanks (space, tab) separate words, double quotes group (a quoted empty
// text is an empty word), a backslash takes the next character literally, inside quotes too.
// Nothing is expanded: no variables, globs, redirections or command separators.
#pragma once

#include <string>
#include <vector>

// False for an unterminated quote or a backslash at the end; `words` is then unspecified.
bool OsUserSplitCommandLine(const char* line, std::vector<std::string>& words);

// The command-line form of one word: blanks, quotes and backslashes are escaped, so that
// OsUserSplitCommandLine gives the word back unchanged.
std::string OsUserQuoteCommandWord(const std::string& word);
