{ KestrovaSer for Delphi and Free Pascal hosts: the six calls and a helper
  that receives a reply into a string.

    if IniComm('COM1:9600,N,8,1') = 1 then begin
      if (SerialBusy(1) = 1) and (EnvComm('PRE'#$C7'O') = 1) then
        if KestrovaReceive(5, Reply) then WriteLn(Reply);
      EndComm;
    end;

  Bitness: a 32-bit program loads the 32-bit KestrovaSer.dll, a 64-bit
  program the 64-bit one (Delphi's Win64 target, FPC's x86_64-win64).

  The calls are stdcall on Windows and cdecl elsewhere (on x86-64 the two are
  the same). The library is linked by name: KestrovaSer.dll on Windows (the
  DLL search path at start); libKestrovaSer.so on Linux (fpc -Fl<folder of
  libKestrovaSer.so> to link, LD_LIBRARY_PATH or the system's library folders
  to run).

  Texts are Latin-1 bytes: pass PAnsiChar texts whose bytes are Latin-1 (in
  Delphi 2009 and later an AnsiString of code page 28591 or RawByteString).
  One connection per process, used from one thread. The reason for any 0
  result is in the day's log, c:\Kestrova\Serial\YYYYMMDD.log. }
unit KestrovaSer;

{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}

interface

const
{$IFDEF MSWINDOWS}
  KestrovaLibrary = 'KestrovaSer.dll';
{$ELSE}
  KestrovaLibrary = 'KestrovaSer';
{$ENDIF}
  { Room RecComm needs for a reply: the longest text a frame carries (13997
    bytes) and its terminating zero byte. }
  KestrovaReplySize = 13998;

{$IFNDEF FPC}{$IF CompilerVersion < 20}
{ Delphi before 2009 has no RawByteString: its AnsiString holds bytes as given. }
type
  RawByteString = AnsiString;
{$IFEND}{$ENDIF}

{ Each returns 1 for success and 0 for failure. Integer is 32 bits wide in
  Delphi and in FPC's Delphi mode, on every target. }
function SerialBusy(TimeoutSeconds: Integer): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external KestrovaLibrary name 'SerialBusy';
function IniComm(Settings: PAnsiChar): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external KestrovaLibrary name 'IniComm';
function IniComm2(Settings: PAnsiChar): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external KestrovaLibrary name 'IniComm2';
function EndComm: Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external KestrovaLibrary name 'EndComm';
{ Reply: room for KestrovaReplySize bytes; on 1 it holds the text and a zero byte. }
function RecComm(TimeoutSeconds: Integer; Reply: PAnsiChar): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external KestrovaLibrary name 'RecComm';
function EnvComm(Text: PAnsiChar): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external KestrovaLibrary name 'EnvComm';

{ RecComm into a buffer of the size it needs: True with the reply's bytes (up
  to its first zero byte) in Reply, or False with Reply empty. }
function KestrovaReceive(TimeoutSeconds: Integer; out Reply: RawByteString): Boolean;

implementation

function KestrovaReceive(TimeoutSeconds: Integer; out Reply: RawByteString): Boolean;
var
  Buffer: array of AnsiChar;
  Count: Integer;
begin
  SetLength(Buffer, KestrovaReplySize);
  Result := RecComm(TimeoutSeconds, @Buffer[0]) = 1;
  Reply := '';
  if Result then begin
    Count := 0;
    while (Count < KestrovaReplySize) and (Buffer[Count] <> #0) do
      Inc(Count);
    SetString(Reply, PAnsiChar(@Buffer[0]), Count);
  end;
end;

end.
