// What COM1 to COM4 are on this machine, as the library would open them.
#pragma once

#include <string>
#include <vector>

namespace kestrova_ports {

struct PortInfo {
    std::string port;    // COM1
    std::string device;  // what the port maps to: a device, a URL, or \\.\COM1 on Windows
    std::string source;  // "KESTROVA_COM1", "default" or "system"
    bool exists = false;
    std::string kind;    // "USB adapter", "on-board UART", "pty", "network (RFC 2217)", ...
    std::string vendor, product, usbId;  // USB adapter: names and VVVV:PPPP from sysfs
    std::string resolved;                // the device behind links
    bool held = false;                   // another process holds it (or its lock)
    std::vector<std::pair<long, std::string>> holders;  // pid and program name
    bool opened = false;                 // it opened here to read its modem lines
    bool linesKnown = false;
    bool dsr = false, cts = false, dcd = false, ri = false, dtr = false, rts = false;
    std::string note;                    // why something could not be read
};

// Probes one port ("COM1"..."COM4"). openToRead: open the port to read its
// modem lines (as every opener, that raises DTR and RTS); never when another
// process holds it.
PortInfo Probe(const std::string& port, bool openToRead);

// The table and the JSON form.
std::string Table(const std::vector<PortInfo>& ports);
std::string Json(const std::vector<PortInfo>& ports);

}  // namespace kestrova_ports
