/* KestrovaSer: serial link to one device over COM1..COM4.
 *
 * Every call returns 1 for success and 0 for failure; the reason for a failure,
 * and every step and frame, is written to the daily log in c:\Kestrova\Serial\.
 * Call from one thread, one call at a time: open with IniComm or IniComm2, make
 * exchanges (EnvComm then RecComm) and busy checks, close with EndComm.
 *
 * A 32-bit host loads the 32-bit KestrovaSer.dll, a 64-bit host the 64-bit one;
 * a Linux host loads libKestrovaSer.so. Hosts in other languages take a binding
 * from bindings/ (bindings/README.md).
 */
#ifndef KESTROVASER_H
#define KESTROVASER_H

#if defined(_WIN32)
#define KESTROVA_CALL __stdcall
#elif defined(__GNUC__)
/* The six calls are what the shared library exports; all else in it is hidden. */
#define KESTROVA_CALL __attribute__((visibility("default")))
#else
#define KESTROVA_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Waits up to timeoutSeconds for the device's DSR line; 1 when it was last seen on. */
int KESTROVA_CALL SerialBusy(int timeoutSeconds);
/* Opens the port from "COMn:speed,parity,databits,stopbits" (e.g. "COM1:9600,N,8,1"); raises DTR. */
int KESTROVA_CALL IniComm(const char* settings);
/* As IniComm, but leaves DTR lowered. */
int KESTROVA_CALL IniComm2(const char* settings);
/* Stops the reader, lowers DTR and releases the port; always 1. */
int KESTROVA_CALL EndComm(void);
/* Receives one reply frame within timeoutSeconds into out, which needs room for 13998 bytes: the
 * longest text a frame carries (13997 bytes) and its terminating zero. A longer reply is refused
 * with NAK and 0, out then holding its first 13997 bytes and no terminator. */
int KESTROVA_CALL RecComm(int timeoutSeconds, char* out);
/* Sends text in one frame, up to five times, until the device acknowledges it. */
int KESTROVA_CALL EnvComm(const char* text);

#ifdef __cplusplus
}
#endif

#endif
