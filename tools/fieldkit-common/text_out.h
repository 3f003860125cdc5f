// Latin-1 texts out to the terminal in its own encoding.
#pragma once

#include <cstdio>
#include <string>

namespace kestrova_tools {

enum class Encoding { Utf8, Latin1 };

// The encoding of standard output: UTF-8 when the locale's character set is
// UTF-8 (nl_langinfo(CODESET), else LC_ALL / LC_CTYPE / LANG naming UTF-8),
// Latin-1 otherwise. On Windows the console's output code page decides: 65001
// is UTF-8; any other code page is served by WriteLatin1 itself.
Encoding DetectEncoding();

// The Latin-1 text in the given encoding (Latin-1: unchanged).
std::string FromLatin1(const std::string& latin1, Encoding encoding);

// Writes a Latin-1 text to out in the encoding. On Windows, a console gets the
// text as UTF-16 (every Latin-1 character shows whatever the code page), and a
// redirected output gets it in the console's output code page.
void WriteLatin1(FILE* out, const std::string& latin1, Encoding encoding);

// A JSON string of Latin-1 bytes: each byte is the character of that code
// point; quotes and backslashes escaped, control bytes and those past 0x7E as
// \u00XX, so the JSON is plain ASCII.
std::string JsonLatin1(const std::string& latin1);

}  // namespace kestrova_tools
