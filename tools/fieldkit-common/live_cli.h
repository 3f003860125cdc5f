// The options a field tool that follows its file and colours a terminal shares.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace kestrova_tools {

// --follow, --keep DIR and --color=auto|always|never, with the tool's own words
// for what it follows and keeps.
inline void AddLiveOptions(CLI::App& app, bool& follow, std::string& keepDir, std::string& colorMode,
                           const std::string& followHelp, const std::string& keepHelp)
{
    app.add_flag("-f,--follow", follow, followHelp);
    app.add_option("--keep", keepDir, keepHelp)->type_name("DIR")->check(CLI::ExistingDirectory);
    app.add_option("--color", colorMode, "Colour: auto (a terminal without NO_COLOR), always or never")
        ->check(CLI::IsMember({"auto", "always", "never"}));
}

}  // namespace kestrova_tools
