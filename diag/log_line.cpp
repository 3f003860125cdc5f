#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "diag/diag.h"

void LogLine(const char* text)
{
    if (text == nullptr) {
        text = "";
    }
    // One reading of the clock names the file and dates the line.
    PlatLocalTime now;
    if (!PlatToLocalTime(PlatTimeNow(), &now)) {
        return;
    }
    char name[FILE_NAME_SIZE];
    DailyLogName(name, sizeof name, now);
    PlatHandle file = PlatAppendOpen(name);
    if (file == nullptr) {
        return;
    }
    // The whole line, date to CR LF, is composed in one buffer and written once.
    char line[LOG_LINE_SIZE];
    const int n = snprintf(line, sizeof line, "%02d/%02d/%04d, %02d:%02d:%02d => ", now.day, now.month,
                           now.year, now.hour, now.minute, now.second);
    size_t used = n < 0 ? 0 : (size_t)n < LOG_STAMP_ROOM ? (size_t)n : LOG_STAMP_ROOM - 1;
    used = ComposeText(file, line, sizeof line, used, text, strlen(text));
    used = ComposeText(file, line, sizeof line, used, "\n", 1);
    PlatAppendWrite(file, line, used);
    PlatAppendClose(file);
}

void LogFormat(const char* format, ...)
{
    char message[LOG_MSG_SIZE];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (n < 0) {
        message[0] = '\0';
    }
    LogLine(message);
}
