/*
 * Finds out what each COM port stands for and whether it is free, then renders the findings as
 * text or JSON. Probe fills one PortInfo step by step and returns early once a step settles the
 * matter, so the later fields keep their defaults. On Linux it resolves the device first, then
 * Kind, Holders and Lines each read p.resolved and add to the same record; on Windows the attempt
 * to open supplies the held state and the lines. Table and Json read finished records and touch no
 * port.
 */
#include "port_probe.h"

#include "text_out.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace kestrova_ports {

namespace {

// The same texts on a terminal: control bytes as <XX>.
std::string Shown(const std::string& s)
{
    std::string out;
    // Unsigned, so that bytes from 0x80 up do not turn negative and pass for control bytes; they
    // go through unchanged. An escape byte comes out as <1B>.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "<%02X>", c);
            out += b;
        } else {
            out += (char)c;
        }
    }
    return out;
}

#ifndef _WIN32
// A file that is missing or cannot be read gives an empty string, the same as an empty first line.
// Kind relies on that to tell whether a directory has an idVendor at all.
std::string ReadLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line.substr(0, 200);
}

// When the path cannot be resolved it comes back as given, so a missing device still has a name to
// test and to show.
std::string RealPath(const std::string& path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

// The kind of tty from sysfs: a USB adapter (with its vendor and product),
// an on-board UART, a pty.
void Kind(PortInfo& p)
{
    const std::string& dev = p.resolved;
    if (dev.rfind("/dev/pts/", 0) == 0 || dev == "/dev/ptmx") {
        p.kind = "pty";
        return;
    }
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is the
    // name.
    const std::string name = dev.substr(dev.find_last_of('/') + 1);
    // Where sysfs is mounted: /sys, unless KESTROVA_SYSFS names another tree
    // (a container's, or a copy of a till's taken for a look elsewhere).
    const char* root = std::getenv("KESTROVA_SYSFS");
    const std::string sys = std::string(root != nullptr && *root != '\0' ? root : "/sys") + "/class/tty/" + name;
    struct stat st;
    // A tty without a device entry in sysfs has no hardware behind it; the name then decides
    // between a virtual tty and something that is no tty.
    if (stat((sys + "/device").c_str(), &st) != 0) {
        p.kind = name.rfind("tty", 0) == 0 ? "virtual tty" : "not a tty";
        return;
    }
    // Up from the tty's device to the USB device that carries the ids.
    std::string at = RealPath(sys + "/device");
    // Six directories at the most, the first being the tty's own device. For
    // .../1-2/1-2:1.0/ttyUSB0 the first two passes find no idVendor and the third, at 1-2, does.
    // An on-board port finds none and falls through to the UART test.
    for (int up = 0; up < 6 && at.size() > 5; ++up) {
        const std::string vendor = ReadLine(at + "/idVendor");
        if (!vendor.empty()) {
            p.kind = "USB adapter";
            p.usbId = vendor + ":" + ReadLine(at + "/idProduct");
            p.vendor = ReadLine(at + "/manufacturer");
            p.product = ReadLine(at + "/product");
            return;
        }
        at = at.substr(0, at.find_last_of('/'));
    }
    // Only the text "0" marks a slot as empty; a missing type file reads as an empty string and
    // leaves plain "on-board UART".
    const std::string type = ReadLine(sys + "/type");
    p.kind = type == "0" ? "on-board UART slot (no UART behind it)" : "on-board UART";
}

// Processes with the device open, from /proc/*/fd.
void Holders(PortInfo& p)
{
    // Devices are compared by device number, not by name, so a holder that opened the port through
    // a link or another node is found too.
    struct stat want;
    if (stat(p.resolved.c_str(), &want) != 0) {
        return;
    }
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return;
    }
    const long self = (long)getpid();
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // /proc also holds entries that are no processes: "self" converts to 0, and a name with
        // anything after its digits leaves *end set. This process is skipped, so it never counts
        // as a holder.
        if (pid <= 0 || *end != '\0' || pid == self) {
            continue;
        }
        const std::string fdDir = "/proc/" + std::string(e->d_name) + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (fds == nullptr) {
            continue;  // another user's process: not ours to see
        }
        bool found = false;
        while (dirent* f = readdir(fds)) {
            struct stat st;
            // stat follows the descriptor's link to the open file. st_rdev means something only
            // for device files, hence the S_ISCHR test before the comparison.
            if (f->d_name[0] != '.' && stat((fdDir + "/" + f->d_name).c_str(), &st) == 0 &&
                S_ISCHR(st.st_mode) && st.st_rdev == want.st_rdev) {
                found = true;
                break;
            }
        }
        closedir(fds);
        if (found) {
            // One entry per process, however many descriptors it has on the port, since the scan
            // stops at the first match.
            p.holders.emplace_back(pid, ReadLine("/proc/" + std::string(e->d_name) + "/comm"));
        }
    }
    closedir(proc);
    // False here means that no holder was seen, not that there is none: processes whose fd
    // directory does not open were passed over. The lock in Lines gives a second answer.
    p.held = !p.holders.empty();
}

void Lines(PortInfo& p)
{
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
    // becoming this process's controlling terminal.
    const int fd = open(p.resolved.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        p.note = std::string("does not open: ") + std::strerror(errno);
        return;
    }
    p.opened = true;
    // The library's own lock: a holder this process cannot see still shows.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // held is set while holders stays empty; Table shows that pair as "another program".
        p.held = true;
        p.note = "locked by another program";
        close(fd);
        return;
    }
    int bits = 0;
    if (ioctl(fd, TIOCMGET, &bits) == 0) {
        // Set only after a successful read, so a line flag left at false is not taken for a line
        // that is off.
        p.linesKnown = true;
        p.dsr = (bits & TIOCM_DSR) != 0;
        p.cts = (bits & TIOCM_CTS) != 0;
        p.dcd = (bits & TIOCM_CAR) != 0;
        p.ri = (bits & TIOCM_RNG) != 0;
        // DTR and RTS are the host's own outputs, as they stand once the port is open. Table and
        // Json leave them out.
        p.dtr = (bits & TIOCM_DTR) != 0;
        p.rts = (bits & TIOCM_RTS) != 0;
    } else {
        p.note = p.kind == "pty" ? "a pty has no modem lines" : std::string("modem lines: ") + std::strerror(errno);
    }
    flock(fd, LOCK_UN);
    close(fd);
}
#endif

}  // namespace

PortInfo Probe(const std::string& port, bool openToRead)
{
    PortInfo p;
    p.port = port;
#ifdef _WIN32
    p.device = "\\\\.\\" + port;
    p.source = "system";
    char target[1024];
    // Looks the name up without opening anything, so presence is known under --no-open too.
    p.exists = QueryDosDeviceA(port.c_str(), target, sizeof target) != 0;
    if (p.exists) {
        p.resolved = target;
        p.kind = "COM port";
    }
    if (!openToRead) {
        return p;
    }
    HANDLE h = CreateFileA(p.device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        // Access denied proves that the port is there, so exists is set even if the lookup above
        // found nothing.
        if (err == ERROR_ACCESS_DENIED) {
            p.exists = true;
            p.held = true;
            p.note = "in use by another program (error 5)";
        } else {
            p.note = "does not open (error " + std::to_string((unsigned long)err) + ")";
        }
        return p;
    }
    p.exists = true;
    p.opened = true;
    DWORD bits = 0;
    if (GetCommModemStatus(h, &bits)) {
        p.linesKnown = true;
        p.dsr = (bits & MS_DSR_ON) != 0;
        p.cts = (bits & MS_CTS_ON) != 0;
        // RLSD is the Windows name for DCD.
        p.dcd = (bits & MS_RLSD_ON) != 0;
        p.ri = (bits & MS_RING_ON) != 0;
    }
    CloseHandle(h);
    return p;
#else
    const std::string var = "KESTROVA_" + port;
    const char* value = std::getenv(var.c_str());
    // A variable set to nothing counts as unset.
    if (value != nullptr && *value != '\0') {
        p.device = value;
        p.source = var;
    } else {
        // The digit is moved down by one as a character: COM1 gives '0' and /dev/ttyS0, COM4 gives
        // '3' and /dev/ttyS3.
        p.device = "/dev/ttyS" + std::string(1, (char)(port[3] - 1));
        p.source = "default";
    }
    // rfind from position 0 matches only at the start of the text. exists stays false for these
    // ports, since nothing is tested.
    if (p.device.rfind("rfc2217://", 0) == 0 || p.device.rfind("tcp://", 0) == 0) {
        p.kind = p.device[0] == 'r' ? "network (RFC 2217)" : "network (raw TCP, DSR always on)";
        p.note = "a network port: not probed";
        return p;
    }
    p.resolved = RealPath(p.device);
    struct stat st;
    p.exists = stat(p.resolved.c_str(), &st) == 0;
    if (!p.exists) {
        p.note = "no such device";
        return p;
    }
    // The order matters. Lines words its note by the kind, so Kind comes first; Holders must run
    // before Lines, because opening the port moves DTR and RTS under a program that is using it.
    Kind(p);
    Holders(p);
    if (openToRead && !p.held) {
        Lines(p);
    }
    return p;
#endif
}

std::string Table(const std::vector<PortInfo>& ports)
{
    std::string out = "PORT  DEVICE                      EXISTS  KIND                          HELD BY            MODEM LINES\n";
    char line[1024];
    for (const PortInfo& p : ports) {
        std::string kind = p.kind;
        if (!p.usbId.empty()) {
            kind += " " + p.usbId + (p.product.empty() ? "" : " " + p.product);
        }
        std::string held = "-";
        if (!p.holders.empty()) {
            held.clear();
            for (const auto& h : p.holders) {
                held += (held.empty() ? "" : ", ") + h.second + " (" + std::to_string(h.first) + ")";
            }
        } else if (p.held) {
            held = "another program";
        }
        std::string lines = "-";
        // Known lines win over the note; the note fills the column only when there are no lines to
        // show.
        if (p.linesKnown) {
            lines = std::string(p.dsr ? "DSR+" : "DSR-") + (p.cts ? " CTS+" : " CTS-") + (p.dcd ? " DCD+" : " DCD-") +
                    (p.ri ? " RI+" : " RI-");
        } else if (!p.note.empty()) {
            lines = "(" + p.note + ")";
        }
        std::string device = p.device;
        // The arrow appears only where a link was followed, such as /dev/scanner -> /dev/ttyUSB0.
        if (!p.resolved.empty() && p.resolved != p.device) {
            device += " -> " + p.resolved;
        }
        // The widths are minimums: a longer text pushes the columns after it to the right. Texts
        // that come from the environment, sysfs or /proc pass through Shown, so a control byte in
        // a product name does not reach the terminal.
        std::snprintf(line, sizeof line, "%-5s %-27s %-7s %-29s %-18s %s\n", p.port.c_str(), Shown(device).c_str(),
                      p.exists ? "yes" : "no", Shown(kind.empty() ? "-" : kind).c_str(), Shown(held).c_str(),
                      Shown(lines).c_str());
        out += line;
    }
    return out;
}

std::string Json(const std::vector<PortInfo>& ports)
{
    std::string out = "[";
    for (size_t i = 0; i < ports.size(); ++i) {
        const PortInfo& p = ports[i];
        // The separator goes before each element but the first, so an empty list still closes as a
        // valid array.
        out += i ? ",\n " : "";
        out += "{\"port\": " + kestrova_tools::JsonLatin1(p.port) + ", \"device\": " + kestrova_tools::JsonLatin1(p.device) + ", \"source\": " +
               kestrova_tools::JsonLatin1(p.source) + ", \"resolved\": " + kestrova_tools::JsonLatin1(p.resolved) +
               ", \"exists\": " + (p.exists ? "true" : "false") + ", \"kind\": " + kestrova_tools::JsonLatin1(p.kind);
        // These three keys are absent for other kinds of port, while "lines" below is present as
        // null when unknown; a script has to allow for both.
        if (!p.usbId.empty()) {
            out += ", \"usb_id\": " + kestrova_tools::JsonLatin1(p.usbId) + ", \"vendor\": " + kestrova_tools::JsonLatin1(p.vendor) +
                   ", \"product\": " + kestrova_tools::JsonLatin1(p.product);
        }
        out += std::string(", \"held\": ") + (p.held ? "true" : "false") + ", \"holders\": [";
        for (size_t k = 0; k < p.holders.size(); ++k) {
            out += (k ? ", " : "") + std::string("{\"pid\": ") + std::to_string(p.holders[k].first) +
                   ", \"name\": " + kestrova_tools::JsonLatin1(p.holders[k].second) + "}";
        }
        out += std::string("], \"opened\": ") + (p.opened ? "true" : "false");
        if (p.linesKnown) {
            out += std::string(", \"lines\": {\"dsr\": ") + (p.dsr ? "true" : "false") + ", \"cts\": " +
                   (p.cts ? "true" : "false") + ", \"dcd\": " + (p.dcd ? "true" : "false") + ", \"ri\": " +
                   (p.ri ? "true" : "false") + "}";
        } else {
            out += ", \"lines\": null";
        }
        out += ", \"note\": " + kestrova_tools::JsonLatin1(p.note) + "}";
    }
    return out + "]\n";
}

}  // namespace kestrova_ports
