// A whole exchange through KestrovaSer.cs: open, busy check, send, receive, close.
//
//   mono Example.exe SETTINGS [TEXT [COUNT]]
//
// SETTINGS as "COM1:9600,N,8,1"; TEXT (default "PRE\u00C7O", PREÇO) is sent COUNT
// times (default 1), each time with its reply awaited for 5 s. One line per
// call, the reply in hex. Exit status 0 when every call succeeded, 1 when one
// failed (the connection is closed all the same), 2 on a usage error.
//
// Build: mcs -out:Example.exe Example.cs KestrovaSer.cs
using System;
using Kestrova;

static class Example
{
    // The reason a call failed, from the day's log, on standard error.
    static void Why(string path, string[] lines)
    {
        Console.Error.WriteLine("Example: the day's log (" + path + ") says:");
        foreach (string line in lines) Console.Error.WriteLine("Example:   " + line);
    }

    static int Exchanges(KestrovaConnection link, string text, int count)
    {
        bool busy = link.Busy(1);
        Console.WriteLine("SerialBusy = " + (busy ? 1 : 0));
        if (!busy)
        {
            Why(link.LastLogPath, link.LastLogLines);
            return 1;
        }
        for (int i = 0; i < count; i++)
        {
            bool sent = link.Send(text);
            Console.WriteLine("EnvComm = " + (sent ? 1 : 0));
            if (!sent)
            {
                Why(link.LastLogPath, link.LastLogLines);
                return 1;
            }
            byte[] reply = link.Receive(5);
            if (reply == null)
            {
                Console.WriteLine("RecComm = 0");
                Why(link.LastLogPath, link.LastLogLines);
                return 1;
            }
            var line = new System.Text.StringBuilder("RecComm = 1 reply");
            foreach (byte b in reply) line.AppendFormat(" {0:X2}", b);
            Console.WriteLine(line);
        }
        return 0;
    }

    static int Main(string[] args)
    {
        int count = 1;
        if (args.Length < 1 || args.Length > 3 || args[0] == "-h" || args[0] == "--help" ||
            (args.Length == 3 && (!int.TryParse(args[2], out count) || count < 1)))
        {
            Console.Error.WriteLine("usage: Example.exe SETTINGS [TEXT [COUNT]]");
            return 2;
        }
        string text = args.Length > 1 ? args[1] : "PRE\u00C7O";
        KestrovaConnection link;
        try
        {
            link = new KestrovaConnection(args[0]);
        }
        catch (KestrovaException e)
        {
            if (e.InnerException != null)
                Console.Error.WriteLine("Example: " + e.Message + ": " + e.InnerException.Message);
            else
            {
                Console.WriteLine("IniComm = 0");
                Why(e.LogPath, e.LogLines);
            }
            return 1;
        }
        Console.WriteLine("IniComm = 1");
        int status;
        using (link) status = Exchanges(link, text, count);
        Console.WriteLine("EndComm = 1");
        return status;
    }
}
