// kestrova-report on a large day: writes a log of N MB (default 100) of
// exchanges (most good, some with a NAK, a DSR time-out or no reply) and a
// trace of its last connection, builds the page from them and prints the
// time, the throughput and the process's peak memory. Prints figures, asserts
// none.
//
//   kestrova_report_bench [MEGABYTES]
#include "html_report.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// The peak resident size so far, which Linux gives in kilobytes. It never falls, so a figure for
// the time before the build has to be taken before it.
long PeakKb()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv)
{
    // atol turns text that is no number into 0, which the test below refuses before mkdtemp
    // creates a folder.
    const long megabytes = argc > 1 ? std::atol(argv[1]) : 100;
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char dir[] = "/tmp/kestrova-report-bench.XXXXXX";
    if (megabytes <= 0 || mkdtemp(dir) == nullptr) {
        std::fprintf(stderr, "usage: kestrova_report_bench [MEGABYTES]\n");
        return 2;
    }
    const std::string log = std::string(dir) + "/20261223.log", trace = std::string(dir) + "/serial.txt";
    std::fprintf(stderr, "writing a %ld MB log in %s\n", megabytes, dir);
    FILE* f = std::fopen(log.c_str(), "wb");
    const long long want = megabytes * 1024LL * 1024LL;
    long long written = 0;
    long n = 0;
    char line[512];
    // Writes one log line stamped with second s of the day (3661 gives 01:01:01) and adds its
    // length to written, which ends the loop below.
    auto put = [&](int s, const char* text) {
        const int len = std::snprintf(line, sizeof line, "23/12/2026, %02d:%02d:%02d => %s\r\n", s / 3600 % 24,
                                      s / 60 % 60, s % 60, text);
        std::fwrite(line, 1, (size_t)len, f);
        written += len;
    };
    put(0, "Entrando em IniComm(COM1:9600,N,8,1)");
    put(0, "IniComm OK");
    long exchanges = 0;
    while (written < want) {
        // Spreads the exchanges over the day, reckoning about 180 bytes for each. At 100 MB the
        // divisor is 582543, so exchange 291271 falls on second 43199, 11:59:59. The remainder
        // keeps s within the day if there are more exchanges than reckoned.
        const int s = (int)(n * 86400 / (want / 180 + 1)) % 86400;
        char cmd[64];
        std::snprintf(cmd, sizeof cmd, "EnvComm(CMD%ld)", n % 97);
        put(s, cmd);
        // The three failures never meet in one exchange, as their n end in 7, 3 and 1: a DSR
        // time-out at 7, 57, 107; a NAK before the good send at 3, 23, 43; no reply at 11, 51, 91.
        if (n % 50 == 7) {
            put(s, "EnvComm Erro: Time out do DSR! modemStatus = 16");
        } else {
            if (n % 20 == 3) put(s, "EnvComm ERRO: N\xE3o recebeu ACK no envio de <02>CMD<03>A [15]");
            put(s, "EnvComm OK: <02>CMD<03>A");
            put(s, "RecComm(TimeOut = 5)");
            put(s, n % 40 == 11 ? "RecComm ERRO: Time Out, Rx: " : "RecComm OK: Rx = <02>OK<3C>b<3E><03><05>");
        }
        ++n;
        ++exchanges;
    }
    std::fclose(f);
    // The trace of the last connection: every exchange's frames, up to 10 MB.
    FILE* t = std::fopen(trace.c_str(), "wb");
    long long traced = 0;
    int col = 0;
    // Both forms take four characters, the star marking a sent byte. Twenty entries and the line
    // end make 82 bytes, and traced must count them all because it limits the loop below.
    auto entry = [&](bool sent, int byte) {
        std::fprintf(t, sent ? "*%02X " : " %02X ", byte);
        traced += 4;
        if (++col == 20) {
            std::fputs("\r\n", t);
            traced += 2;
            col = 0;
        }
    };
    // The limit is tested between exchanges, so the last one is written whole, and a small log
    // runs out of exchanges first. Each makes 13 entries: six sent, the ACK, five received, the
    // ACK sent back.
    for (long i = 0; traced < 10LL * 1024 * 1024 && i < n; ++i) {
        for (int b : std::initializer_list<int>{2, 'C', 'M', 'D', 3, 'A'}) entry(true, b);
        entry(false, 6);
        for (int b : std::initializer_list<int>{2, 'O', 'K', 3, 5}) entry(false, b);
        entry(true, 6);
    }
    // Both files have to be closed before Build reads them, or their last bytes could still be in
    // the stdio buffers.
    std::fclose(t);

    kestrova_report::Options opts;
    opts.log = log;
    opts.trace = trace;
    opts.out = std::string(dir) + "/20261223.html";
    kestrova_report::Stats stats;
    std::string error;
    const long before = PeakKb();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = kestrova_report::Build(opts, stats, error);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long long traceBytes = traced;
    // The page is measured before the folder is removed; pageBytes stays 0 if it cannot be opened.
    std::FILE* page = std::fopen(opts.out.c_str(), "rb");
    long pageBytes = 0;
    if (page != nullptr) {
        std::fseek(page, 0, SEEK_END);
        pageBytes = std::ftell(page);
        std::fclose(page);
    }
    // Removal comes before the test of ok, so a failed build also gets its folder cleared.
    std::string rm = "rm -rf '" + std::string(dir) + "'";
    if (std::system(rm.c_str()) != 0) {
        std::fprintf(stderr, "could not remove %s\n", dir);
    }
    if (!ok) {
        std::fprintf(stderr, "kestrova_report_bench: %s\n", error.c_str());
        return 1;
    }
    std::printf("log %.1f MB (%ld exchanges), trace %.1f MB, page %.1f MB (%llu rows, %llu diagrams)\n",
                written / 1048576.0, exchanges, traceBytes / 1048576.0, pageBytes / 1048576.0,
                (unsigned long long)stats.rows, (unsigned long long)stats.diagrams);
    // This second PeakKb covers the whole run, the writing of the inputs included; only growth
    // over the earlier figure comes from the build.
    std::printf("time %.2f s, %.1f MB/s of input; peak memory %.1f MB (%.1f MB before the build)\n", seconds,
                (written + traceBytes) / 1048576.0 / seconds, PeakKb() / 1024.0, before / 1024.0);
    return 0;
}
