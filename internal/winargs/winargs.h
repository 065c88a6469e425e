// Windows command lines: quoting arguments so that the system's
// command-line splitting (CommandLineToArgvW and the C runtime) gives them
// back unchanged, and that splitting itself.
//
// This header uses only the standard library: the Windows-only sources
// include it as well.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace winargs {

// One argument quoted by the standard rules: an empty argument becomes two
// double quotes; a double quote gets a backslash before it and the
// backslashes right before it are doubled; an argument holding blanks or
// tabs is enclosed in double quotes, with the backslashes at its end
// doubled; any other argument is written plainly.
std::string Quote(std::string_view arg);

// The arguments quoted and joined by single blanks.
std::string Join(const std::vector<std::string>& args);

// Splits a command line by the rules that Quote reverses (those of the
// arguments after the program name): blanks and tabs separate arguments
// outside double quotes; 2n backslashes before a double quote give n
// backslashes and the quote toggles quoting; 2n+1 backslashes before a
// double quote give n backslashes and a literal quote; other backslashes
// are literal; two double quotes inside a quoted part give a literal quote.
std::vector<std::string> Split(std::string_view command_line);

}  // namespace winargs
