// Quoting of one word for the command lines that the process launcher hands to "/bin/sh -c":
// callers that build a command line from a path or a value of their own quote it with this, so
// that the shell sees it as one word, unexpanded.
#pragma once

#include <string>

// The word itself when it holds only characters the shell takes literally (letters, digits and
// "%+,-./:=@_"), else the word in single quotes, each single quote of it written as '\''. An
// empty word becomes ''.
std::string OsUserQuoteCommandWord(const std::string& word);
