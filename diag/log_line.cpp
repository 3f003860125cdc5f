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
    char stamp[64];
    int n = snprintf(stamp, sizeof stamp, "%02d/%02d/%04d, %02d:%02d:%02d => ", now.day, now.month,
                     now.year, now.hour, now.minute, now.second);
    if (n < 0) {
        n = 0;
    } else if (n >= (int)sizeof stamp) {
        n = (int)sizeof stamp - 1;
    }
    AppendText(file, stamp, (size_t)n);
    AppendText(file, text, strlen(text));
    AppendText(file, "\n", 1);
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
