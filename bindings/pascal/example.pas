{ A whole exchange through the KestrovaSer unit: open, busy check, send,
  receive, close.

    example SETTINGS [TEXT [COUNT]]

  SETTINGS as 'COM1:9600,N,8,1'; TEXT (default 'PRE'#$C7'O', Latin-1 PREÇO,
  otherwise sent as its bytes are given) is sent COUNT times (default 1), each
  time with its reply awaited for 5 s. One line per call, the reply in hex.
  Exit status 0 when every call succeeded, 1 when one failed (the connection
  is closed all the same), 2 on a usage error.

  Build: fpc -Fu<bindings/pascal> -Fl<folder of libKestrovaSer.so> example.pas }
program example;

{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}

uses
  SysUtils, KestrovaSer;

function Exchanges(const Text: RawByteString; Count: Integer): Integer;
var
  I, J: Integer;
  Busy, Sent: Integer;
  Reply: RawByteString;
  Line: string;
begin
  Result := 1;
  Busy := SerialBusy(1);
  WriteLn('SerialBusy = ', Busy);
  if Busy <> 1 then Exit;
  for I := 1 to Count do begin
    Sent := EnvComm(PAnsiChar(Text));
    WriteLn('EnvComm = ', Sent);
    if Sent <> 1 then Exit;
    if not KestrovaReceive(5, Reply) then begin
      WriteLn('RecComm = 0');
      Exit;
    end;
    Line := 'RecComm = 1 reply';
    for J := 1 to Length(Reply) do
      Line := Line + ' ' + IntToHex(Ord(Reply[J]), 2);
    WriteLn(Line);
  end;
  Result := 0;
end;

var
  Settings, Text: RawByteString;
  Count, Status: Integer;
begin
  Count := 1;
  if (ParamCount < 1) or (ParamCount > 3) or (ParamStr(1) = '-h') or (ParamStr(1) = '--help') or
     ((ParamCount = 3) and (not TryStrToInt(ParamStr(3), Count) or (Count < 1))) then begin
    WriteLn(ErrOutput, 'usage: example SETTINGS [TEXT [COUNT]]');
    Halt(2);
  end;
  Settings := ParamStr(1);
  if ParamCount > 1 then Text := ParamStr(2) else Text := 'PRE'#$C7'O';
  if IniComm(PAnsiChar(Settings)) <> 1 then begin
    WriteLn('IniComm = 0');
    Halt(1);
  end;
  WriteLn('IniComm = 1');
  Status := Exchanges(Text, Count);
  WriteLn('EndComm = ', EndComm);
  Halt(Status);
end.
