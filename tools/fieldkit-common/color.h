// Colour on a terminal: --color=always|never|auto and NO_COLOR.
#pragma once

#include <cstdio>
#include <string>

namespace kestrova_tools {

enum class Color { None, Red, Green, Yellow, Blue, Magenta, Cyan, Bold };

// Whether to colour: "always" and "never" decide; "auto" colours only a
// terminal, and never when NO_COLOR is set to anything but an empty value.
bool ColorWanted(const std::string& mode, FILE* out);

// The text wrapped in the terminal's colour codes when on is true.
std::string Paint(const std::string& text, Color color, bool on);

}  // namespace kestrova_tools
