// The command line every tool for people shares: --version prints the name and
// the version ("kestrova-log 4.1.0"), a usage error is one line on standard
// error that points at --help, with status 2.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace kestrova_tools {

// The program's name from argv[0]: its last path element, without ".exe".
inline std::string ProgramName(const char* argv0)
{
    std::string name = argv0 != nullptr ? argv0 : "";
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) {
        name.erase(name.size() - 4);
    }
    return name;
}

inline void PrepareCommandLine(CLI::App& app, const std::string& name)
{
    app.name(name);  // "Usage: kestrova-log ...", wherever the program lies
    app.set_version_flag("--version", name + " " KESTROVA_VERSION, "Print the version and exit");
    app.failure_message([name](const CLI::App*, const CLI::Error& e) {
        return name + ": " + e.what() + " (see --help)\n";
    });
}

}  // namespace kestrova_tools

// Parses the command line of a tool: --help and --version print and exit 0, a
// usage error prints its one line and exits 2.
#define KESTROVA_TOOL_PARSE(app, argc, argv)                                            \
    kestrova_tools::PrepareCommandLine((app), kestrova_tools::ProgramName((argv)[0])); \
    try {                                                                               \
        (app).parse((argc), (argv));                                                    \
    } catch (const CLI::Success& e) {                                                   \
        return (app).exit(e);                                                           \
    } catch (const CLI::ParseError& e) {                                                \
        (app).exit(e);                                                                  \
        return 2;                                                                       \
    }
