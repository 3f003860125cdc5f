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
// result is in the day's log, c:\Kestrova\Serial\YYYYMMDD.log.
using System;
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
    }

    // The process's one connection: opened by the constructor, closed by
    // Dispose (or Close) once.
    public sealed class KestrovaConnection : IDisposable
    {
        // Latin-1 that refuses a character it cannot hold rather than send '?'.
        public static readonly Encoding Latin1 =
            Encoding.GetEncoding(28591, EncoderFallback.ExceptionFallback, DecoderFallback.ExceptionFallback);

        bool open;

        // settings: "COMn:speed,parity,databits,stopbits", e.g. "COM1:9600,N,8,1".
        // dtr: true opens with IniComm (raises DTR), false with IniComm2 (leaves it low).
        public KestrovaConnection(string settings, bool dtr = true)
        {
            int opened;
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
                throw new KestrovaException((dtr ? "IniComm" : "IniComm2") + "(\"" + settings +
                                            "\") failed: see the day's log");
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
            return KestrovaSerNative.SerialBusy(timeoutSeconds) == 1;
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
            return KestrovaSerNative.EnvCommBytes(z) == 1;
        }

        // RecComm: the reply's bytes (up to its first zero byte), or null
        // when no good reply came within the time-out.
        public byte[] Receive(int timeoutSeconds)
        {
            CheckOpen();
            var buffer = new byte[KestrovaSerNative.ReplySize];
            if (KestrovaSerNative.RecComm(timeoutSeconds, buffer) != 1) return null;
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
