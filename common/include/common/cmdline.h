// Splitting of a command line into tokens.
//
// Blanks and tabs separate tokens. A token that begins with '"' runs to the
// next '"' not protected by a backslash, and is the text between the quotes
// as written (backslashes kept); the closing quote must be followed by a
// blank, a tab or the end. Any other token may hold neither '"' nor '\\', so
// a Linux path splits as it is and a Windows path needs quotes.
#pragma once

#include <string>
#include <vector>

// Replaces tokens with the tokens of text. False for a null, empty or
// blank-only text, an unterminated quote, a quoted token followed directly by
// another character, or an unquoted token holding '"' or '\\'; the tokens
// found before the failure stay in the vector.
bool SplitCommandLine(const char *text, std::vector<std::string> &tokens);
