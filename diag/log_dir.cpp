/*
 * Makes the log directory ready for use: an existing one is purged of old files, a missing one is
 * created, and both paths then restart the trace column. A failed creation is reported outside
 * that directory, since the daily log could not be opened there.
 */
#include <cstdio>

#include "diag/diag.h"

// Writes the failed creation to errodir.log in the current directory, the one
// place left to report it when the log directory cannot be made, and fails.
static int ReportDirFailure(const char* directory)
{
    // Read first, because opening the file below can replace the last error.
    long code = (long)(int32_t)PlatGetLastError();
    PlatHandle file = PlatAppendOpen(DIR_ERROR_FILE);
    if (file != nullptr) {
        char line[LOG_MSG_SIZE];
        int n = snprintf(line, sizeof line, "Erro %ld na cria\xE7\xE3o de %s\n", code, directory);
        if (n > 0) {
            // snprintf returns the uncut length, so a longer line is limited to the 1999 bytes
            // stored.
            AppendText(file, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
        }
        PlatAppendClose(file);
    }
    return 0;
}

int PrepareLogDir(void)
{
    if (PlatPathExists(LOG_DIR)) {
        PurgeOldLogs();
    } else {
        if (!PlatPathExists(LOG_ROOT_TEST) && !PlatCreateDirectory(LOG_ROOT_DIR)) {
            return ReportDirFailure("c:\\KestrovaSer");
        }
        if (!PlatCreateDirectory(LOG_DIR)) {
            return ReportDirFailure("KestrovaSer");
        }
    }
    ResetTraceColumn();
    return 1;
}

void PurgeOldLogs(void)
{
    const int64_t now = PlatTimeNow();
    // A log that passes 51 days without a purge stays on disk.
    for (int k = 45; k <= 51; ++k) {
        PlatLocalTime date;
        if (!PlatToLocalTime(now - (int64_t)k * 86400, &date)) {
            continue;
        }
        char name[FILE_NAME_SIZE];
        DailyLogName(name, sizeof name, date);
        if (PlatPathExists(name) && !PlatDeleteFile(name)) {
            LogFormat("ATEN\xC7\xC3O : N\xC3O FOI POSS\xCDVEL APAGAR O ARQUIVO %s", name);
        }
    }
    if (PlatPathExists(TRACE_FILE) && !PlatDeleteFile(TRACE_FILE)) {
        LogLine("ATEN\xC7\xC3O : N\xC3O FOI POSS\xCDVEL APAGAR O SERIAL.TXT");
    }
}
