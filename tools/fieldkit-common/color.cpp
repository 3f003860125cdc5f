/*
 * Decides whether output may carry colour codes and wraps text in them. ColorWanted settles the
 * question for one stream, and Paint takes the answer as a plain flag, so painting never looks at
 * the terminal.
 */
#include "color.h"

#include "input.h"

#include <cstdlib>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

namespace kestrova_tools {

bool ColorWanted(const std::string& mode, FILE* out)
{
    if (mode == "always" || mode == "never") {
        return mode == "always";
    }
    const char* noColor = std::getenv("NO_COLOR");
    if (noColor != nullptr && *noColor != '\0') {
        return false;
    }
    if (!IsTerminal(out)) {
        return false;
    }
#ifdef _WIN32
    // A console shows the codes only with virtual terminal processing on.
    HANDLE h = (HANDLE)_get_osfhandle(_fileno(out));
    DWORD consoleMode = 0;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &consoleMode)) {
        return false;
    }
    // Adds the bit to the mode just read, so the console's other settings stay; a console that
    // refuses it gets no colour.
    return SetConsoleMode(h, consoleMode | 0x0004 /* ENABLE_VIRTUAL_TERMINAL_PROCESSING */) != 0;
#else
    const char* term = std::getenv("TERM");
    return term == nullptr || std::string(term) != "dumb";
#endif
}

std::string Paint(const std::string& text, Color color, bool on)
{
    if (!on || color == Color::None) {
        return text;
    }
    // Indexed by the value of Color, so both orders must match: Cyan is 6 and picks "36".
    static const char* const kCodes[] = {"", "31", "32", "33", "34", "35", "36", "1"};
    return std::string("\x1B[") + kCodes[(int)color] + "m" + text + "\x1B[0m";
}

}  // namespace kestrova_tools
