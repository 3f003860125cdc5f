/*
 * Composes CR LF text in a caller's buffer and names the daily files; the caller writes whatever
 * is still in the buffer.
 */
#include <cstdio>
#include <cstring>

#include "diag/diag.h"

size_t ComposeText(PlatHandle file, char* line, size_t size, size_t used, const char* text, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        // Room for two bytes keeps CR and LF together: with 4064 bytes, the flush comes at 4063
        // used.
        if (used + 2 > size) {
            PlatAppendWrite(file, line, used);
            used = 0;
        }
        if (text[i] == '\n') {
            line[used++] = '\r';
        }
        line[used++] = text[i];
    }
    return used;
}

void AppendText(PlatHandle file, const char* text, size_t length)
{
    char line[LOG_LINE_SIZE];
    const size_t used = ComposeText(file, line, sizeof line, 0, text, length);
    if (used > 0) {
        PlatAppendWrite(file, line, used);
    }
}

void DailyLogName(char* name, size_t size, const PlatLocalTime& date)
{
    snprintf(name, size, LOG_FILE_FORMAT, date.year, date.month, date.day);
}
