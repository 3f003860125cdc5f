#include <cstring>

#include "comm/comm.h"
#include "diag/diag.h"

// The character at a position, or 0 when the string ends before it.
static char At(const char* s, size_t length, size_t position)
{
    return position < length ? s[position] : '\0';
}

// Copies at most four characters from a position, stopping at the string's end.
static void CopyField(const char* s, size_t length, size_t position, char field[5])
{
    size_t n = 0;
    while (n < 4 && position + n < length) {
        field[n] = s[position + n];
        ++n;
    }
    field[n] = '\0';
}

int ParseSettings(const char* settings, PortSettings* out)
{
    // Positions 0 to 14 are all that is read; a shorter string ends at its zero.
    const size_t length = strnlen(settings, 15);
    char field[5];

    CopyField(settings, length, 0, field);
    if (strcmp(field, "COM1") != 0 && strcmp(field, "COM2") != 0 && strcmp(field, "COM3") != 0 &&
        strcmp(field, "COM4") != 0) {
        LogLine("IniComm Erro: COM inv\xE1lida. Tem que ser 1, 2, 3 ou 4");
        return 0;
    }
    memcpy(out->port, field, sizeof field);

    CopyField(settings, length, 5, field);
    if (strcmp(field, "9600") == 0) {
        out->baudRate = 9600;
    } else if (strcmp(field, "4800") == 0) {
        out->baudRate = 4800;
    } else if (strcmp(field, "2400") == 0) {
        out->baudRate = 2400;
    } else if (strcmp(field, "1200") == 0) {
        out->baudRate = 1200;
    } else {
        LogLine("IniComm ERRO: Velocidade inv\xE1lida");
        return 0;
    }

    const char dataBits = At(settings, length, 12);
    if (dataBits != '7' && dataBits != '8') {
        LogLine("IniComm ERRO: N\xFAmero de BITS inv\xE1lido");
        return 0;
    }
    out->byteSize = (uint8_t)(dataBits - '0');

    switch (At(settings, length, 10)) {
    case 'E':
    case 'e':
        out->parity = PLAT_EVENPARITY;
        break;
    case 'O':
    case 'o':
        out->parity = PLAT_ODDPARITY;
        break;
    case 'N':
    case 'n':
        out->parity = PLAT_NOPARITY;
        break;
    default:
        LogLine("IniComm Erro: Paridade inv\xE1lida");
        return 0;
    }

    switch (At(settings, length, 14)) {
    case '1':
        out->stopBits = PLAT_ONESTOPBIT;
        break;
    case '2':
        out->stopBits = PLAT_TWOSTOPBITS;
        break;
    default:
        LogLine("IniComm Erro: N\xFAmero de STOP BITS inv\xE1lido");
        return 0;
    }
    return 1;
}

PlatCommTimeouts PortTimeouts(uint32_t baudRate)
{
    PlatCommTimeouts timeouts;
    timeouts.ReadIntervalTimeout = 0xFFFFFFFFu;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 1000;
    timeouts.WriteTotalTimeoutMultiplier = 19200u / baudRate;
    timeouts.WriteTotalTimeoutConstant = 0;
    return timeouts;
}

void DefaultLineSettings(PlatDcb* dcb)
{
    // A zeroed record has XonChar equal to XoffChar, which Win32's SetCommState
    // refuses; flow control itself stays off. RTS stays raised, as a port
    // reports it before anyone changed it (a zeroed record would lower it).
    memset(dcb, 0, sizeof *dcb);
    dcb->DCBlength = sizeof *dcb;
    dcb->fRtsControl = PLAT_RTS_CONTROL_ENABLE;
    dcb->XonChar = 0x11;
    dcb->XoffChar = 0x13;
    dcb->XonLim = 2048;
    dcb->XoffLim = 512;
}

void ApplyLineSettings(PlatDcb* dcb, const PortSettings& settings)
{
    dcb->BaudRate = settings.baudRate;
    dcb->ByteSize = settings.byteSize;
    dcb->Parity = settings.parity;
    dcb->StopBits = settings.stopBits;
    dcb->fBinary = 1;
    // Parity checking stays on for every parity, N included.
    dcb->fParity = 1;
    dcb->fDtrControl = PLAT_DTR_CONTROL_DISABLE;
    dcb->fDsrSensitivity = 0;
}
