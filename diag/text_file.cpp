#include <cstdio>
#include <cstring>

#include "diag/diag.h"

void AppendText(PlatHandle file, const char* text, size_t length)
{
    // Staged so that a line normally reaches the file in one write.
    char stage[512];
    size_t used = 0;
    for (size_t i = 0; i < length; ++i) {
        if (used + 2 > sizeof stage) {
            PlatAppendWrite(file, stage, used);
            used = 0;
        }
        if (text[i] == '\n') {
            stage[used++] = '\r';
        }
        stage[used++] = text[i];
    }
    if (used > 0) {
        PlatAppendWrite(file, stage, used);
    }
}

void DailyLogName(char* name, size_t size, const PlatLocalTime& date)
{
    snprintf(name, size, LOG_FILE_FORMAT, date.year, date.month, date.day);
}
