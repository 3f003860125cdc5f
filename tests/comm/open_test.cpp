// The open: every way it fails and what it releases then, the settings string it
// accepts and refuses, the port settings it applies, and the DTR line.

#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "comm_test_util.h"
#include "sim/handle_roles.h"

using namespace comm_test;

namespace {

// Given to sim::FailNth as the error code when the creation of a lock, an event or a thread is
// made to fail.
constexpr uint32_t kNoMemory = 8;
// Given to sim::FailNth when a call on a port that is already open, SetCommState or GetCommState,
// is made to fail.
constexpr uint32_t kGenFailure = 31;

class OpenTest : public SimTest {};

// ---- failures after the settings were accepted --------------------------------

PlatHandle gHeldPort = nullptr;

// The first n objects of the open, by role, followed by the closes of those named.
std::vector<std::string> MadeThenClosed(size_t n, const std::vector<std::string>& closed)
{
    // The log starts as the creation entries of a complete open, in creation order: lock, read
    // event, write event, port, wake event.
    std::vector<std::string> log = sim::Created(sim::OpenOrder(false));
    // Keeps the creations that came before the failure. With n = 2 these are the lock and the read
    // event. An n above the number of objects would pad the log with empty strings, so n must stay
    // within it.
    log.resize(n);
    // The closes are expected in the order given, so each case also fixes the order of release:
    // the lock goes last although it was created first.
    const std::vector<std::string> closes = sim::Closed(closed);
    log.insert(log.end(), closes.begin(), closes.end());
    return log;
}

// One way for the open to fail once its settings have been accepted. A null repair means the
// injected failure hits one call only and is used up by the failed open; absent and held ports
// stay that way until repair undoes them.
struct OpenFailure {
    const char* name;
    std::function<void()> arrange;   // makes the open fail
    std::function<void()> repair;    // lets the next open succeed
    const char* message;
    std::vector<std::string> handles;   // the failed open's handles by role, in order
};

// The cases follow the order in which the open creates its objects, so each row expects one
// creation more than the row before or fails at a later step with the same ones. The table is a
// local static: it is built on the first call, not during static initialisation, and the returned
// reference stays valid.
const std::vector<OpenFailure>& OpenFailures()
{
    // The closes shared by the two cases that fail with the port open but no wake event yet.
    const std::vector<std::string> eventsPort = {"read event", "write event", "port", "lock"};
    static const std::vector<OpenFailure> cases = {
        {"lock not created", [] { sim::FailNth(sim::Op::CreateMutex, 1, kNoMemory); }, nullptr, kNoMutex, {}},
        {"osRead event not created",
         [] { sim::FailNth(sim::Op::CreateEvent, 1, kNoMemory); },
         nullptr,
         kNoReadEvent,
         MadeThenClosed(1, {"lock"})},
        {"osWrite event not created",
         [] { sim::FailNth(sim::Op::CreateEvent, 2, kNoMemory); },
         nullptr,
         kNoWriteEvent,
         MadeThenClosed(2, {"read event", "lock"})},
        {"port absent",
         [] { sim::SetAbsentPorts({"COM1"}); },
         [] { sim::SetAbsentPorts({}); },
         kNoPort,
         MadeThenClosed(3, {"read event", "write event", "lock"})},
        {"port held by another program",
         [] { gHeldPort = PlatOpenPort("COM1"); },
         [] { PlatCloseHandle(gHeldPort); },
         kNoPort,
         MadeThenClosed(3, {"read event", "write event", "lock"})},
        {"SetCommState fails",
         [] { sim::FailNth(sim::Op::SetCommState, 1, kGenFailure); },
         nullptr,
         kSetStateFailed,
         MadeThenClosed(4, eventsPort)},
        {"reader's wake event not created",
         [] { sim::FailNth(sim::Op::CreateEvent, 3, kNoMemory); },
         nullptr,
         kNoThread,
         MadeThenClosed(4, eventsPort)},
        {"reader thread not created",
         [] { sim::FailNth(sim::Op::CreateThread, 1, kNoMemory); },
         nullptr,
         kNoThread,
         MadeThenClosed(5, {"wake event", "read event", "write event", "port", "lock"})},
    };
    return cases;
}

// Runs each failure through every entry point, then opens again in the same simulation, so that
// state left behind by the failed open would show in the second one.
TEST_F(OpenTest, EachFailureLogsItsLineReleasesWhatWasCreatedAndTheNextOpenSucceeds)
{
    for (const EntryPoint& entry : EntryPoints()) {
        for (const OpenFailure& c : OpenFailures()) {
            SCOPED_TRACE(std::string(entry.name) + ": " + c.name);
            // Each case needs an empty program log, since the lines are compared as a whole below.
            sim::Reset();
            c.arrange();
            // Taken after arrange, which may open a handle of its own (the held port). Entries
            // before the mark are not the open's and stay out of the comparison.
            const size_t mark = sim::HandleLog().size();

            EXPECT_EQ(0, entry.open(kSettings));
            EXPECT_EQ((std::vector<std::string>{OpenEntry(kSettings), kWaitsSpin, c.message}), LogLines());
            const std::vector<std::string> log = sim::HandleLog();
            // Handles are turned into role names by their order of creation after the mark, so the
            // expectation does not depend on handle values.
            EXPECT_EQ(c.handles, sim::ByRole(log, sim::RolesInCreationOrder(log, mark, sim::OpenOrder(false)), mark));
            EXPECT_TRUE(sim::DtrHistory().empty()) << "a failed open moves no DTR line";
            // Checked besides the history, so that the call itself is ruled out and not just a
            // recorded move of the line.
            EXPECT_EQ(0, sim::Calls(sim::Op::EscapeCommFunction));
            // Must come before the check that everything is released: in the held-port case the
            // test still owns a handle, which repair closes.
            if (c.repair) {
                c.repair();
            }
            ExpectAllReleased();

            EXPECT_EQ(1, IniComm(kSettings));
            // Skips the three lines of the failed open, leaving those of the second one.
            EXPECT_EQ((std::vector<std::string>{OpenEntry(kSettings), kWaitsSpin, kOpenOk}), From(LogLines(), 3));
            EXPECT_EQ(1, EndComm());
            ExpectAllReleased();
        }
    }
}

// ---- the settings string ---------------------------------------------------------

struct SettingsCase {
    const char* settings;   // nullptr: no settings given
    const char* message;    // nullptr: accepted
    // This field and those after it are compared only for accepted strings; refused rows fill them
    // with null and zeros.
    const char* port;
    uint32_t baudRate;
    uint8_t parity;
    uint8_t byteSize;
    uint8_t stopBits;
};

// Fields sit at fixed offsets: port 0 to 3, speed 5 to 8, parity 10, data bits 12, stop bits 14.
// The separators at 4, 9, 11 and 13 may be any character, and text after 14 is ignored. So
// COM1:19200 is read as speed 1920 and refused. Validation goes port, speed, data bits, parity,
// stop bits: "COM1:9600,X,9,1" has two bad fields and reports the data bits. The split literal
// after \x01 keeps the digits of 2400 out of the hex escape.
const SettingsCase kSettingsCases[] = {
    {"COM1:9600,N,8,1", nullptr, "COM1", 9600, PLAT_NOPARITY, 8, PLAT_ONESTOPBIT},
    {"COM1:9600,e,8,1", nullptr, "COM1", 9600, PLAT_EVENPARITY, 8, PLAT_ONESTOPBIT},
    {"COM1:9600,o,8,1", nullptr, "COM1", 9600, PLAT_ODDPARITY, 8, PLAT_ONESTOPBIT},
    {"COM1:9600,n,8,1", nullptr, "COM1", 9600, PLAT_NOPARITY, 8, PLAT_ONESTOPBIT},
    {"COM2x4800yEz7w2 and any text after", nullptr, "COM2", 4800, PLAT_EVENPARITY, 7, PLAT_TWOSTOPBITS},
    {"COM3\x01" "2400\xFF" "O\t8 1%s%n%x", nullptr, "COM3", 2400, PLAT_ODDPARITY, 8, PLAT_ONESTOPBIT},
    {"COM4:1200,N,7,2%s%n%x", nullptr, "COM4", 1200, PLAT_NOPARITY, 7, PLAT_TWOSTOPBITS},
    {"com1:9600,N,8,1", kComInvalid, nullptr, 0, 0, 0, 0},
    {"COM5:9600,N,8,1", kComInvalid, nullptr, 0, 0, 0, 0},
    {"COM0:9600,N,8,1", kComInvalid, nullptr, 0, 0, 0, 0},
    // COM10 reads as COM1 with ":960" for the speed.
    {"COM10:9600,N,8,1", kSpeedInvalid, nullptr, 0, 0, 0, 0},
    {"COM1:19200,N,8,1", kSpeedInvalid, nullptr, 0, 0, 0, 0},
    {"COM1:9601,N,8,1", kSpeedInvalid, nullptr, 0, 0, 0, 0},
    {"COM1:9600,X,9,1", kBitsInvalid, nullptr, 0, 0, 0, 0},
    {"COM1:9600,N,6,1", kBitsInvalid, nullptr, 0, 0, 0, 0},
    {"COM1:9600,X,8,1", kParityInvalid, nullptr, 0, 0, 0, 0},
    {"COM1:9600,M,8,1", kParityInvalid, nullptr, 0, 0, 0, 0},
    {"COM1:9600,N,8,0", kStopInvalid, nullptr, 0, 0, 0, 0},
    {"COM1:9600,N,8,3", kStopInvalid, nullptr, 0, 0, 0, 0},
    {"%s%n%x%s%n%x%s%n%x", kComInvalid, nullptr, 0, 0, 0, 0},
    {nullptr, kComInvalid, nullptr, 0, 0, 0, 0},
    // The prefixes of COM1:9600,N,8,1 of 0 to 14 characters: the first field, in
    // the order of validation, that reaches past the end decides.
    {"", kComInvalid, nullptr, 0, 0, 0, 0},
    {"C", kComInvalid, nullptr, 0, 0, 0, 0},
    {"CO", kComInvalid, nullptr, 0, 0, 0, 0},
    {"COM", kComInvalid, nullptr, 0, 0, 0, 0},
    {"COM1", kSpeedInvalid, nullptr, 0, 0, 0, 0},
    {"COM1:", kSpeedInvalid, nullptr, 0, 0, 0, 0},
    {"COM1:9", kSpeedInvalid, nullptr, 0, 0, 0, 0},
    {"COM1:96", kSpeedInvalid, nullptr, 0, 0, 0, 0},
    {"COM1:960", kSpeedInvalid, nullptr, 0, 0, 0, 0},
    {"COM1:9600", kBitsInvalid, nullptr, 0, 0, 0, 0},
    {"COM1:9600,", kBitsInvalid, nullptr, 0, 0, 0, 0},
    {"COM1:9600,N", kBitsInvalid, nullptr, 0, 0, 0, 0},
    {"COM1:9600,N,", kBitsInvalid, nullptr, 0, 0, 0, 0},
    {"COM1:9600,N,8", kStopInvalid, nullptr, 0, 0, 0, 0},
    {"COM1:9600,N,8,", kStopInvalid, nullptr, 0, 0, 0, 0},
};

// Accepted and refused strings share one loop. Rows holding %s%n%x also check that the settings
// reach the log as plain text and are not taken as a format.
TEST_F(OpenTest, SettingsAreValidatedFieldByFieldAndARefusedStringCreatesNothing)
{
    for (const SettingsCase& c : kSettingsCases) {
        // A std::string cannot be built from a null pointer. The empty text also serves as the
        // expected entry line, so null settings are logged like an empty string.
        const std::string shown = c.settings != nullptr ? c.settings : "";
        SCOPED_TRACE(c.settings != nullptr ? "settings \"" + shown + "\"" : std::string("null settings"));
        sim::Reset();
        // An allocation of exactly the string's size, so that a read past its end shows.
        std::unique_ptr<char[]> exact;
        if (c.settings != nullptr) {
            // One byte more than the length, for the terminator that memcpy brings along.
            exact.reset(new char[shown.size() + 1]);
            std::memcpy(exact.get(), shown.c_str(), shown.size() + 1);
        }

        // For the null row nothing was allocated, so get() passes a null pointer.
        const int result = IniComm(exact.get());
        if (c.message != nullptr) {
            EXPECT_EQ(0, result);
            EXPECT_EQ((std::vector<std::string>{OpenEntry(shown), kWaitsSpin, c.message}), LogLines());
            EXPECT_TRUE(sim::HandleLog().empty()) << "a refused string creates nothing";
            EXPECT_EQ("", sim::LastOpenedPort());
            EXPECT_TRUE(sim::DtrHistory().empty());
            ExpectAllReleased();
            // A refusal must not block later use: a valid open and close have to work straight
            // after it, without a reset.
            EXPECT_EQ(1, IniComm(kSettings));
            EXPECT_EQ(1, EndComm());
            continue;
        }
        EXPECT_EQ(1, result);
        EXPECT_EQ((std::vector<std::string>{OpenEntry(shown), kWaitsSpin, kOpenOk}), LogLines());
        EXPECT_EQ(c.port, sim::LastOpenedPort());
        const PlatDcb dcb = sim::LastAppliedDcb();
        EXPECT_EQ(c.baudRate, dcb.BaudRate);
        EXPECT_EQ(c.parity, dcb.Parity);
        EXPECT_EQ(c.byteSize, dcb.ByteSize);
        EXPECT_EQ(c.stopBits, dcb.StopBits);
        EXPECT_EQ(1, EndComm());
        ExpectAllReleased();
    }
}

TEST_F(OpenTest, AnEntryLineTooLongForItsBufferIsCutTo1999Bytes)
{
    // Each marker added below holds the length of the string where it begins, so the text does not
    // repeat and a cut at the wrong place shows. The open still accepts it, because what follows
    // the stop bits is not read.
    std::string settings = kSettings;
    while (settings.size() < 5000) {
        settings += "<" + std::to_string(settings.size()) + ">";
    }
    ASSERT_EQ(1, IniComm(settings.c_str()));
    // The limit covers the text of the entry alone. The time stamp before it and the line end
    // after it are still written in full, and the next lines follow undamaged.
    const std::string cut = OpenEntry(settings).substr(0, 1999);
    EXPECT_EQ("22/12/2026, 10:00:00 => " + cut + "\r\n22/12/2026, 10:00:00 => IniComm: espera spin\r\n22/12/2026, 10:00:00 => IniComm OK\r\n",
              RawLog(2026, 12, 22));
    EXPECT_EQ(1, EndComm());
}

// ---- the device a port name stands for ----------------------------------------------

// Where the platform maps port names to devices (Linux), the open names the
// device right before it opens the port; where COMn is the device (Windows, the
// simulation's default) it writes no such line.
TEST_F(OpenTest, WhereThePlatformMapsPortNamesTheOpenNamesTheDeviceBeforeOpeningIt)
{
    const std::string longDevice(3000, 'd');
    // The words before the device name take 22 characters, so 1977 of the 3000 letters remain.
    const std::string longLine = ("IniComm: porta COM1 = " + longDevice).substr(0, 1999);
    struct DeviceCase {
        const char* name;
        // Port name to device name. A port without an entry is its own device and gets no line.
        std::map<std::string, std::string> devices;
        const char* settings;
        bool absent;   // the port does not open
        int result;
        std::vector<std::string> lines;   // after the entry line
    };
    // Two rows fix where the device line belongs. With COM4 missing it still comes before the
    // failure message, so it is written ahead of the attempt to open; with speed 9601 it does not
    // appear although COM1 is mapped, so validation comes first.
    const std::vector<DeviceCase> cases = {
        {"COM1 is the device: no line", {}, kSettings, false, 1, {kOpenOk}},
        {"another port mapped: no line for COM1", {{"COM2", "/dev/ttyUSB1"}}, kSettings, false, 1, {kOpenOk}},
        {"COM1 mapped", {{"COM1", "/dev/ttyUSB0"}}, kSettings, false, 1,
         {"IniComm: porta COM1 = /dev/ttyUSB0", kOpenOk}},
        {"COM4 mapped, the port missing", {{"COM4", "/dev/ttyUSB3"}}, "COM4:1200,N,8,1", true, 0,
         {"IniComm: porta COM4 = /dev/ttyUSB3", kNoPort}},
        {"refused settings reach no port", {{"COM1", "/dev/ttyUSB0"}}, "COM1:9601,N,8,1", false, 0,
         {"IniComm ERRO: Velocidade inv\xE1lida"}},
        {"a device name too long for the line is cut to 1999 bytes", {{"COM1", longDevice}}, kSettings, false, 1,
         {longLine, kOpenOk}},
    };
    for (const DeviceCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        sim::SetPortDevices(c.devices);
        if (c.absent) {
            // The first four characters of the settings are the port name, here COM4.
            sim::SetAbsentPorts({std::string(c.settings, 4)});
        }
        EXPECT_EQ(c.result, IniComm(c.settings));
        std::vector<std::string> lines = {OpenEntry(c.settings), kWaitsSpin};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(lines, LogLines());
        // Only a successful open leaves a connection to end.
        if (c.result == 1) {
            EXPECT_EQ(1, EndComm());
        }
    }
}

// ---- the port settings -------------------------------------------------------------

struct PortCase {
    const char* settings;
    const char* port;
    uint32_t baudRate;
    uint32_t writeMultiplier;   // ms per byte
    uint8_t parity;
    uint8_t byteSize;
    uint8_t stopBits;
};

const PortCase kPortCases[] = {
    {"COM1:9600,N,8,1", "COM1", 9600, 2, PLAT_NOPARITY, 8, PLAT_ONESTOPBIT},
    {"COM2:4800,E,7,2", "COM2", 4800, 4, PLAT_EVENPARITY, 7, PLAT_TWOSTOPBITS},
    {"COM3:2400,O,8,2", "COM3", 2400, 8, PLAT_ODDPARITY, 8, PLAT_TWOSTOPBITS},
    {"COM4:1200,n,7,1", "COM4", 1200, 16, PLAT_NOPARITY, 7, PLAT_ONESTOPBIT},
};

TEST_F(OpenTest, ThePortGetsItsQueuesTimeoutsAndLineSettingsOverWhatItReported)
{
    for (const PortCase& c : kPortCases) {
        SCOPED_TRACE(c.settings);
        sim::Reset();
        // The port reports recognisable values, so a field the open should leave alone shows if it
        // is zeroed or changed.
        sim::SetReportedDcb(DistinctiveDcb());
        ASSERT_EQ(1, IniComm(c.settings));

        EXPECT_EQ(c.port, sim::LastOpenedPort());
        EXPECT_EQ((std::vector<uint32_t>{4096, 4096}), sim::SetupCommCalls());
        const PlatCommTimeouts t = sim::LastTimeouts();
        EXPECT_EQ(0xFFFFFFFFu, t.ReadIntervalTimeout);
        // With no amount per byte, the total limit of a read is 1000 ms however many bytes are
        // asked for.
        EXPECT_EQ(0u, t.ReadTotalTimeoutMultiplier);
        EXPECT_EQ(1000u, t.ReadTotalTimeoutConstant);
        // The limit of a write grows with its length alone: 100 bytes at 1200 baud get 100 * 16 +
        // 0 = 1600 ms.
        EXPECT_EQ(c.writeMultiplier, t.WriteTotalTimeoutMultiplier);
        EXPECT_EQ(0u, t.WriteTotalTimeoutConstant);

        // Starts from the reported record and overrides just the fields the open sets; the others
        // are expected back unchanged.
        PlatDcb expected = DistinctiveDcb();
        expected.DCBlength = sizeof(PlatDcb);
        expected.BaudRate = c.baudRate;
        expected.Parity = c.parity;
        expected.ByteSize = c.byteSize;
        expected.StopBits = c.stopBits;
        expected.fBinary = 1;
        expected.fParity = 1;   // parity checking on, N included
        // Applying the settings leaves DTR low. Raising it is a separate step, covered by the DTR
        // test below.
        expected.fDtrControl = PLAT_DTR_CONTROL_DISABLE;
        // With this off, the driver keeps received bytes even while DSR is low.
        expected.fDsrSensitivity = 0;
        ASSERT_TRUE(sim::HasAppliedDcb());
        ExpectDcbEq(expected, sim::LastAppliedDcb());
        EXPECT_EQ(1, EndComm());
    }
}

// A failing GetCommState leaves the record scribbled: the open starts from zero
// but for the XON/XOFF characters and limits a standard port reports, since
// SetCommState refuses XonChar equal to XoffChar, and RTS kept raised.
TEST_F(OpenTest, WhenGetCommStateFailsTheOtherDcbFieldsAreZeroButXonXoffAndRts)
{
    // Set even though the call is going to fail, so that a field taken over from the failed read
    // would stand out against the expected zeros.
    sim::SetReportedDcb(DistinctiveDcb());
    sim::FailNth(sim::Op::GetCommState, 1, kGenFailure);
    ASSERT_EQ(1, IniComm("COM2:4800,E,7,2"));

    PlatDcb expected = {};
    expected.DCBlength = sizeof(PlatDcb);
    expected.BaudRate = 4800;
    expected.Parity = PLAT_EVENPARITY;
    expected.ByteSize = 7;
    expected.StopBits = PLAT_TWOSTOPBITS;
    expected.fBinary = 1;
    expected.fParity = 1;
    expected.XonLim = 2048;
    expected.XoffLim = 512;
    expected.XonChar = 0x11;
    expected.XoffChar = 0x13;
    expected.fRtsControl = 1; // RTS_CONTROL_ENABLE
    ExpectDcbEq(expected, sim::LastAppliedDcb());
    // The failed read is not an error for the caller: the open succeeds and logs nothing about it.
    EXPECT_EQ((std::vector<std::string>{OpenEntry("COM2:4800,E,7,2"), kWaitsSpin, kOpenOk}), LogLines());
    EXPECT_EQ(1, EndComm());
}

// ---- DTR ---------------------------------------------------------------------------------

TEST_F(OpenTest, IniCommRaisesDtrIniComm2LowersItAndEndCommLowersItInEitherCase)
{
    for (const EntryPoint& entry : EntryPoints()) {
        SCOPED_TRACE(entry.name);
        sim::Reset();
        ASSERT_EQ(1, entry.open(kSettings));
        // Exactly one entry: the open sets the line once, with no passing move to the other level.
        EXPECT_EQ((std::vector<bool>{entry.raisesDtr}), sim::DtrHistory());
        EXPECT_EQ((std::vector<std::string>{OpenEntry(kSettings), kWaitsSpin, kOpenOk}), LogLines());
        EXPECT_EQ(1, EndComm());
        // The closing entry is expected even where the line is already low, so after an open that
        // lowers DTR the history is false, false. It records each setting of the line, not just
        // changes of level.
        EXPECT_EQ((std::vector<bool>{entry.raisesDtr, false}), sim::DtrHistory());
        EXPECT_FALSE(sim::Dtr());
    }
}

}  // namespace
