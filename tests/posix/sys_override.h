// Test functions for the POSIX platform's system-call table: fail the Nth call
// of an entry (or of any entry) with an errno, serve modem lines on the port's
// descriptor as a serial driver would (a pseudo-terminal has none), hold the
// port's writes back, and record what the platform asked of the system.
#pragma once

#include <termios.h>

#include <cstdint>
#include <string>

namespace sys_override {

enum Call { Open, Close, Read, Write, Ioctl, Poll, Tcgetattr, Tcsetattr, Flock, Mkdir, Unlink, Stat, Opendir, CallCount };
const char* CallName(Call call);

// Puts the test functions into every entry and clears all state; Remove puts
// the C library's calls back.
void Install();
void Remove();

// The nth call of an entry from now (1 = the next one) fails with err and does
// nothing else; FailNthAny counts calls of every entry. One armed at a time.
void FailNth(Call call, int n, int err);
void FailNthAny(int n, int err);
// No fault armed any more.
void Disarm();
// The entry that the armed fault hit, or CallCount when none has fired.
Call Fired();
int Calls(Call call);
// Whether the call that the fault hit was on the port (its descriptor or device).
bool FiredOnPort();
// While set, every write of more than one byte writes one.
void ShortWrites(bool on);

// The descriptor the platform opens on this device path gets modem lines:
// TIOCMGET/TIOCMBIS/TIOCMBIC/TIOCMSET are served (DSR and CTS on), each DTR
// change recorded.
void ServeModemLines(const std::string& devicePath);
// The DTR changes since the last call, 'H' up and 'L' down.
std::string TakeDtrMoves();
// The output queue count TIOCOUTQ reports for the port: the given counts in
// turn, the last repeating (empty: the tty's own answer).
void SetOutputQueue(const std::string& counts);
// The TIOCOUTQ answers given from that list so far.
int OutputQueueAnswers();
// While set, the port's writes take nothing (EAGAIN) and a poll for them ends
// at once with no event, recording its time-out.
void HoldWrites(bool hold);
// The time-out of the first poll since the last call; -2 when none.
int TakeFirstPollTimeout();
// What the last tcsetattr asked; false when none was made.
bool LastSettings(struct termios* out);

} // namespace sys_override
