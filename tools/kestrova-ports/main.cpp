// kestrova-ports: COM1 to COM4 as KestrovaSer sees them.
#include "input.h"
#include "port_probe.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const char kFooter[] = R"HELP(
For each of COM1 to COM4, as the library would open it:
  on Linux, the device it maps to (KESTROVA_COMn, or /dev/ttyS0 to /dev/ttyS3
  by default; a network port's URL is shown, not probed), whether it exists,
  its kind (a USB adapter with its vendor:product ids and names from sysfs, an
  on-board UART, a pty), the processes that hold it open, and its modem lines
  (DSR, CTS, DCD, RI; + on, - off);
  on Windows, whether the port is present and whether it opens (error 5: in
  use by another program), with its modem lines.
The kind comes from sysfs (/sys, or the tree KESTROVA_SYSFS names).
Reading the modem lines opens the port, which raises DTR and RTS as any
program opening it does; --no-open leaves every port closed. A port another
process holds is never opened.

Exit status: 0 when at least one port exists and is free, 1 when none is,
2 for a bad command line.)HELP";

}  // namespace

// One pass over the ports in the order given; a port named twice is probed and shown twice.
int main(int argc, char** argv)
{
    bool json = false, noOpen = false;
    std::vector<std::string> only;
    CLI::App app{"kestrova-ports: COM1 to COM4 as KestrovaSer sees them.", "kestrova-ports"};
    app.footer(kFooter);
    app.add_option("ports", only, "Only these ports (COM1 to COM4)")
        ->type_name("COMn")
        ->check(CLI::IsMember({"COM1", "COM2", "COM3", "COM4"}));
    app.add_flag("--json", json, "One JSON array, for scripts");
    app.add_flag("--no-open", noOpen, "Do not open the ports (no modem lines)");
    KESTROVA_TOOL_PARSE(app, argc, argv);
    // No port named means all four. The check above limits names to COM1 to COM4, which Probe
    // counts on when it takes the digit from the fourth character.
    if (only.empty()) {
        only = {"COM1", "COM2", "COM3", "COM4"};
    }
    std::vector<kestrova_ports::PortInfo> ports;
    bool usable = false;
    for (const std::string& port : only) {
        ports.push_back(kestrova_ports::Probe(port, !noOpen));
        // ports.back() is the entry just added. One free port is enough: COM1 held and COM2
        // present and free gives status 0. On Linux a network port keeps exists false, so a run
        // over network ports alone gives 1.
        usable = usable || (ports.back().exists && !ports.back().held);
    }
    const std::string out = json ? kestrova_ports::Json(ports) : kestrova_ports::Table(ports);
    // Written by size and not as a format string, so a % in a device or product name stays plain
    // text.
    std::fwrite(out.data(), 1, out.size(), stdout);
    return usable ? 0 : 1;
}
