// KestrovaSer for .NET and Mono hosts: the P/Invoke declarations of the six
// calls (KestrovaSerNative) and a small wrapper (KestrovaConnection).
//
//   using (var link = new KestrovaConnection("COM1:9600,N,8,1"))
//       if (link.Busy(1) && link.Send("PRE\u00C7O"))
//           Console.WriteLine(link.ReceiveText(5) ?? "no reply");
//
// Bitness: a 32-bit process loads the 32-bit KestrovaSer.dll, a 64-bit process
// the 64-bit one. An AnyCPU program runs as a 64-bit process on 64-bit Windows
// (unless built "Prefer 32-bit"), so it needs the 64-bit DLL there; the wrong
// one gives a BadImageFormatException, which the wrapper reports as such.
//
// The library is "KestrovaSer": on Windows KestrovaSer.dll from the program's
// folder or the DLL search path; under Mono on Linux libKestrovaSer.so from
// LD_LIBRARY_PATH or the system's library folders (or as a <dllmap> in the
// program's .config maps it, e.g. to libKestrovaSer.so.4).
//
// Texts are Latin-1 bytes on the line. The string overloads marshal as ANSI,
// which is the system code page on Windows but UTF-8 under Mono on Linux, so
// the wrapper encodes every text as Latin-1 itself and passes the bytes.
//
// One connection per process, used from one thread. The reason for any 0
// result is in the day's log, c:\Kestrova\Serial\YYYYMMDD.log (under Mono on
// Linux <drive C>/Kestrova/Serial/; KestrovaConnection.DayLogPath() names it
// as on this machine). When a call returns 0 the lines it wrote there are
// kept: a refused open throws KestrovaException with them (LogPath,
// LogLines), and after a failed Busy, Send or Receive the connection's
// LastLogPath and LastLogLines hold them (empty after a call that succeeded).
using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

namespace Kestrova
{
    public static class KestrovaSerNative
    {
        public const string Library = "KestrovaSer";

        // Room RecComm needs for a reply: the longest text a frame carries
        // (13997 bytes) and its terminating zero byte.
        public const int ReplySize = 13998;

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int SerialBusy(int timeoutSeconds);

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int IniComm(string settings);

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int IniComm2(string settings);

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int EndComm();

        // reply: at least ReplySize bytes; on 1 it holds the text and a zero byte.
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int RecComm(int timeoutSeconds, [Out] byte[] reply);

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int EnvComm(string text);

        // The same call with the text's bytes, ending in a zero byte.
        [DllImport(Library, EntryPoint = "EnvComm", CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int EnvCommBytes(byte[] text);
    }

    // The library could not be loaded (InnerException says why), or the
    // connection could not be opened (no InnerException; the day's log says why).
    public class KestrovaException : Exception
    {
        public KestrovaException(string message, Exception inner = null) : base(message, inner) { }

        public KestrovaException(string message, string logPath, string[] logLines) : base(message)
        {
            LogPath = logPath;
            LogLines = logLines;
        }

        // The day's log and the lines the refused open wrote there (or null).
        public string LogPath { get; private set; }
        public string[] LogLines { get; private set; }
    }

    // Where the day's log ends before a call, to read the lines it writes.
    sealed class LogMark
    {
        public readonly string Path = KestrovaConnection.DayLogPath();
        readonly long start;

        public LogMark()
        {
            try { start = new FileInfo(Path).Exists ? new FileInfo(Path).Length : 0; }
            catch (Exception) { start = 0; }
        }

        public string[] Lines()
        {
            try
            {
                using (var f = new FileStream(Path, FileMode.Open, FileAccess.Read, FileShare.ReadWrite))
                {
                    f.Seek(start, SeekOrigin.Begin);
                    var rest = new byte[f.Length - start];
                    int n = 0;
                    while (n < rest.Length)
                    {
                        int got = f.Read(rest, n, rest.Length - n);
                        if (got <= 0) break;
                        n += got;
                    }
                    string text = KestrovaConnection.Latin1.GetString(rest, 0, n);
                    return text.Split(new[] { "\r\n", "\n" }, StringSplitOptions.RemoveEmptyEntries);
                }
            }
            catch (Exception) { return new string[0]; }
        }
    }

    // The process's one connection: opened by the constructor, closed by
    // Dispose (or Close) once.
    public sealed class KestrovaConnection : IDisposable
    {
        // Latin-1 that refuses a character it cannot hold rather than send '?'.
        public static readonly Encoding Latin1 =
            Encoding.GetEncoding(28591, EncoderFallback.ExceptionFallback, DecoderFallback.ExceptionFallback);

        bool open;

        // The day's log and the lines of the last call that returned 0.
        public string LastLogPath { get; private set; }
        public string[] LastLogLines { get; private set; }

        // Today's log as the library names it on this machine: on Windows
        // c:\Kestrova\Serial\YYYYMMDD.log, elsewhere under drive C, the folder
        // KESTROVA_DRIVE_C names (else $XDG_STATE_HOME/kestrova/drive_c, else
        // ~/.local/state/kestrova/drive_c).
        public static string DayLogPath()
        {
            string name = DateTime.Now.ToString("yyyyMMdd") + ".log";
            if (Environment.OSVersion.Platform == PlatformID.Win32NT)
                return "c:\\Kestrova\\Serial\\" + name;
            string drive = Environment.GetEnvironmentVariable("KESTROVA_DRIVE_C");
            if (string.IsNullOrEmpty(drive))
            {
                string state = Environment.GetEnvironmentVariable("XDG_STATE_HOME");
                if (!string.IsNullOrEmpty(state) && state.StartsWith("/"))
                    drive = System.IO.Path.Combine(state, "kestrova", "drive_c");
                else
                    drive = System.IO.Path.Combine(Environment.GetFolderPath(Environment.SpecialFolder.UserProfile),
                                                   ".local", "state", "kestrova", "drive_c");
            }
            return System.IO.Path.GetFullPath(System.IO.Path.Combine(drive, "Kestrova", "Serial", name));
        }

        int Kept(LogMark mark, int result)
        {
            LastLogPath = result == 1 ? null : mark.Path;
            LastLogLines = result == 1 ? new string[0] : mark.Lines();
            return result;
        }
        // settings: "COMn:speed,parity,databits,stopbits", e.g. "COM1:9600,N,8,1".
        // dtr: true opens with IniComm (raises DTR), false with IniComm2 (leaves it low).
        public KestrovaConnection(string settings, bool dtr = true)
        {
            int opened;
            LastLogLines = new string[0];
            var mark = new LogMark();
            try
            {
                opened = dtr ? KestrovaSerNative.IniComm(settings) : KestrovaSerNative.IniComm2(settings);
            }
            catch (DllNotFoundException e)
            {
                throw new KestrovaException("KestrovaSer not found (KestrovaSer.dll on the DLL search path; " +
                                            "under Mono on Linux libKestrovaSer.so on LD_LIBRARY_PATH)", e);
            }
            catch (BadImageFormatException e)
            {
                int bits = Environment.Is64BitProcess ? 64 : 32;
                throw new KestrovaException("KestrovaSer is not a " + bits + "-bit library: a " + bits +
                                            "-bit process needs the " + bits + "-bit one", e);
            }
            if (opened != 1)
            {
                string[] lines = mark.Lines();
                throw new KestrovaException((dtr ? "IniComm" : "IniComm2") + "(\"" + settings +
                                            "\") failed; the day's log (" + mark.Path + ") says: " +
                                            (lines.Length > 0 ? string.Join(" | ", lines) : "nothing"),
                                            mark.Path, lines);
            }
            open = true;
        }

        public bool IsOpen { get { return open; } }

        void CheckOpen()
        {
            if (!open) throw new ObjectDisposedException("KestrovaConnection");
        }

        // SerialBusy: true when the device's DSR was on within the time-out.
        public bool Busy(int timeoutSeconds)
        {
            CheckOpen();
            var mark = new LogMark();
            return Kept(mark, KestrovaSerNative.SerialBusy(timeoutSeconds)) == 1;
        }

        // EnvComm: true when the device acknowledged the frame. The text's
        // characters must all be Latin-1.
        public bool Send(string text)
        {
            return Send(Latin1.GetBytes(text));
        }

        public bool Send(byte[] text)
        {
            CheckOpen();
            if (Array.IndexOf(text, (byte)0) >= 0)
                throw new ArgumentException("the text holds a zero byte, where the library would see it end");
            var z = new byte[text.Length + 1];
            Buffer.BlockCopy(text, 0, z, 0, text.Length);
            var mark = new LogMark();
            return Kept(mark, KestrovaSerNative.EnvCommBytes(z)) == 1;
        }

        // RecComm: the reply's bytes (up to its first zero byte), or null
        // when no good reply came within the time-out.
        public byte[] Receive(int timeoutSeconds)
        {
            CheckOpen();
            var buffer = new byte[KestrovaSerNative.ReplySize];
            var mark = new LogMark();
            if (Kept(mark, KestrovaSerNative.RecComm(timeoutSeconds, buffer)) != 1) return null;
            int length = Array.IndexOf(buffer, (byte)0);
            if (length < 0) length = buffer.Length;
            var reply = new byte[length];
            Buffer.BlockCopy(buffer, 0, reply, 0, length);
            return reply;
        }

        // The reply as Latin-1 text, or null.
        public string ReceiveText(int timeoutSeconds)
        {
            byte[] reply = Receive(timeoutSeconds);
            return reply == null ? null : Latin1.GetString(reply);
        }

        // EndComm, once; later calls do nothing.
        public void Close()
        {
            if (!open) return;
            open = false;
            KestrovaSerNative.EndComm();
        }

        public void Dispose()
        {
            Close();
        }
    }
}
