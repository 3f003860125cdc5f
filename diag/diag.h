// Diagnostic files: the daily log, its directories, the wire trace.
#pragma once

#include <cstdint>

#include "core/platform.h"

#define LOG_ROOT_DIR "c:\\Kestrova"
#define LOG_ROOT_TEST "C:\\Kestrova"
#define LOG_DIR "c:\\Kestrova\\Serial"
#define LOG_FILE_FORMAT "c:\\Kestrova\\Serial\\%04d%02d%02d.log"
#define TRACE_FILE "c:\\KestrovaSer\\serial.txt"
#define DIR_ERROR_FILE "errodir.log"

// Room for a composed message and for a composed file name.
#define LOG_MSG_SIZE 2000
#define FILE_NAME_SIZE 200

// Appends one dated line with the text to the file of the current local day.
// A line whose text fits a message buffer goes in one write, so that another
// process sharing the file never lands inside it; a longer text still goes
// whole, in more writes. Dropped silently when the file does not open.
void LogLine(const char* text);
// Formats into a message buffer of LOG_MSG_SIZE bytes, cut to fit, then LogLine.
// Host and device texts are passed as %s arguments, never as the format.
void LogFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Purges or creates the log directories: 1 when the log directory is there, 0
// when it cannot be created, after a line in errodir.log (nTraceCol untouched).
int PrepareLogDir(void);
// Deletes the daily logs 45 to 51 days old and the wire trace.
void PurgeOldLogs(void);
// Appends one trace entry per byte; received non-zero for bytes read from the port.
void TraceBytes(const uint8_t* data, int32_t length, int32_t received);
// Starts the trace on a fresh line (nTraceCol = 0).
void ResetTraceColumn(void);

// Room for one composed log line: its date, a message of LOG_MSG_SIZE - 1 bytes
// with every '\n' stored as CR LF, and the closing CR LF.
#define LOG_STAMP_ROOM 64
#define LOG_LINE_SIZE (LOG_STAMP_ROOM + 2 * LOG_MSG_SIZE)

// Adds text to the line being composed in line (size bytes, used of them taken),
// each '\n' stored as CR LF. Only when the line is full is it written to the
// file and composed on from its start. Returns the bytes now taken.
size_t ComposeText(PlatHandle file, char* line, size_t size, size_t used, const char* text, size_t length);
// Writes text to an open append file, each '\n' stored as CR LF: in one write
// when it fits LOG_LINE_SIZE bytes.
void AppendText(PlatHandle file, const char* text, size_t length);
// Composes a file name from a local date with LOG_FILE_FORMAT.
void DailyLogName(char* name, size_t size, const PlatLocalTime& date);
