/*
 * Turns Latin-1 text into what the receiving side can show: UTF-8, a Windows code page, UTF-16 for
 * a console, or escaped JSON. DetectEncoding picks the Encoding that the caller hands to
 * FromLatin1 or WriteLatin1. Outside Windows, WriteLatin1 is FromLatin1 followed by a write;
 * JsonLatin1 needs no encoding, since its result is ASCII.
 */
#include "text_out.h"

#include <cstdlib>
#include <cstring>
#include <clocale>

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <langinfo.h>
#endif

namespace kestrova_tools {

#ifndef _WIN32
// Ignores case, hyphens and underscores, so "UTF-8", "utf8" and "en_US.UTF-8" all match.
static bool NamesUtf8(const char* s)
{
    if (s == nullptr) {
        return false;
    }
    std::string v;
    for (const char* p = s; *p; ++p) {
        if (*p != '-' && *p != '_') {
            v += (char)((*p >= 'A' && *p <= 'Z') ? *p - 'A' + 'a' : *p);
        }
    }
    return v.find("utf8") != std::string::npos;
}
#endif

Encoding DetectEncoding()
{
#ifdef _WIN32
    return GetConsoleOutputCP() == CP_UTF8 ? Encoding::Utf8 : Encoding::Latin1;
#else
    if (std::setlocale(LC_CTYPE, "") != nullptr) {
        const char* codeset = nl_langinfo(CODESET);
        // Puts character handling back to the "C" locale, the one a program starts in, so the
        // query does not leave the user's locale in force.
        std::setlocale(LC_CTYPE, "C");
        // This is the C library's name for plain ASCII, which the "C" locale reports; it settles
        // nothing, so the environment variables are asked next.
        if (codeset != nullptr && *codeset != '\0' && std::strcmp(codeset, "ANSI_X3.4-1968") != 0) {
            return NamesUtf8(codeset) ? Encoding::Utf8 : Encoding::Latin1;
        }
    }
    // The locale named may not be installed: its name still tells.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(name);
        // The first variable that is not empty decides, even when it names another character set;
        // later ones are not consulted.
        if (v != nullptr && *v != '\0') {
            return NamesUtf8(v) ? Encoding::Utf8 : Encoding::Latin1;
        }
    }
    return Encoding::Latin1;
#endif
}

std::string FromLatin1(const std::string& latin1, Encoding encoding)
{
    if (encoding == Encoding::Latin1) {
        return latin1;
    }
    std::string out;
    out.reserve(latin1.size() + latin1.size() / 8);
    for (unsigned char c : latin1) {
        if (c < 0x80) {
            out += (char)c;
        } else {
            // The top two bits go into the lead byte and the low six into the second: 0xE9 becomes
            // 0xC3 0xA9.
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void WriteLatin1(FILE* out, const std::string& latin1, Encoding encoding)
{
#ifdef _WIN32
    std::wstring wide(latin1.begin(), latin1.end());
    for (size_t i = 0; i < wide.size(); ++i) {
        // Goes through unsigned char because a signed char would extend its sign: 0xE9 would
        // become 0xFFE9.
        wide[i] = (wchar_t)(unsigned char)latin1[i];
    }
    HANDLE h = (HANDLE)_get_osfhandle(_fileno(out));
    DWORD mode = 0;
    if (h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode)) {
        // WriteConsoleW bypasses the stream's buffer, so text still waiting there must go out
        // first to keep the order.
        std::fflush(out);
        DWORD written = 0;
        WriteConsoleW(h, wide.data(), (DWORD)wide.size(), &written, nullptr);
        return;
    }
    const UINT cp = encoding == Encoding::Utf8 ? CP_UTF8 : GetConsoleOutputCP();
    // Code page 28591 is Latin-1 itself, and 0 means no code page was found; both fall through to
    // the unconverted write.
    if (cp != 0 && cp != 28591 && !wide.empty()) {
        // The first call only measures, the second fills a buffer of that size.
        const int n = WideCharToMultiByte(cp, 0, wide.data(), (int)wide.size(), nullptr, 0, nullptr, nullptr);
        if (n > 0) {
            std::string bytes((size_t)n, '\0');
            WideCharToMultiByte(cp, 0, wide.data(), (int)wide.size(), &bytes[0], n, nullptr, nullptr);
            std::fwrite(bytes.data(), 1, bytes.size(), out);
            return;
        }
    }
    std::fwrite(latin1.data(), 1, latin1.size(), out);
#else
    const std::string bytes = FromLatin1(latin1, encoding);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
#endif
}

std::string JsonLatin1(const std::string& latin1)
{
    std::string out = "\"";
    for (unsigned char c : latin1) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c >= 0x7F) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

}  // namespace kestrova_tools
