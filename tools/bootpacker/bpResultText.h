// Result codes in words for the tool's messages: "0x80047C73 (not a 7z archive)". The project's
// own codes (the 0x80047Cxx family and its success codes) are named from one table; any other
// code gets the system's message for it.
#pragma once
#include <windows.h>
#include <string>

// The meaning alone: the project's name for the code, else the system's message (one line,
// without its full stop), else "no description".
std::string ResultMeaning(HRESULT hr);
// "0xXXXXXXXX (meaning)".
std::string DescribeResult(HRESULT hr);
