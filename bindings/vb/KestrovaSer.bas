Attribute VB_Name = "KestrovaSer"
' KestrovaSer for VB6 and VBA hosts: the six calls and a helper that
' receives a reply into a String.
'
'   If IniComm("COM1:9600,N,8,1") = 1 Then
'       If SerialBusy(1) = 1 Then
'           If EnvComm("PRE" & Chr$(&HC7) & "O") = 1 Then
'               If KestrovaReceive(5, reply) Then Debug.Print reply
'           End If
'       End If
'       EndComm
'   End If
'
' Bitness: a 32-bit host (VB6, 32-bit Office) loads the 32-bit
' KestrovaSer.dll, a 64-bit host (64-bit Office, where Win64 is True) the
' 64-bit one. Office 2010 and later (VBA7) takes the PtrSafe declarations;
' VB6 and older Office the plain ones. Every argument and result is a 32-bit
' Long on both, and texts go as String (VB passes them as ANSI bytes), so
' the two sets differ only in PtrSafe.
'
' The DLL is found by name on the DLL search path (the host's folder, the
' system folders, PATH); for Office, whose folder is not the workbook's,
' put it on PATH or give a full path after Lib.
'
' Texts are ANSI bytes of the system's code page, which is Latin-1 on
' Portuguese and Western Windows (1252). One connection per process. The
' reason for any 0 result is in the day's log, c:\Kestrova\Serial\YYYYMMDD.log.
Option Explicit

' Room RecComm needs for a reply: the longest text a frame carries (13997
' bytes) and its terminating zero byte.
Public Const KESTROVA_REPLY_SIZE As Long = 13998

#If VBA7 Then
Public Declare PtrSafe Function SerialBusy Lib "KestrovaSer.dll" (ByVal timeoutSeconds As Long) As Long
Public Declare PtrSafe Function IniComm Lib "KestrovaSer.dll" (ByVal settings As String) As Long
Public Declare PtrSafe Function IniComm2 Lib "KestrovaSer.dll" (ByVal settings As String) As Long
Public Declare PtrSafe Function EndComm Lib "KestrovaSer.dll" () As Long
Public Declare PtrSafe Function RecComm Lib "KestrovaSer.dll" (ByVal timeoutSeconds As Long, ByRef reply As Byte) As Long
Public Declare PtrSafe Function EnvComm Lib "KestrovaSer.dll" (ByVal text As String) As Long
#Else
Public Declare Function SerialBusy Lib "KestrovaSer.dll" (ByVal timeoutSeconds As Long) As Long
Public Declare Function IniComm Lib "KestrovaSer.dll" (ByVal settings As String) As Long
Public Declare Function IniComm2 Lib "KestrovaSer.dll" (ByVal settings As String) As Long
Public Declare Function EndComm Lib "KestrovaSer.dll" () As Long
Public Declare Function RecComm Lib "KestrovaSer.dll" (ByVal timeoutSeconds As Long, ByRef reply As Byte) As Long
Public Declare Function EnvComm Lib "KestrovaSer.dll" (ByVal text As String) As Long
#End If

' RecComm into a buffer of the size it needs (pass its first element):
' True with the reply (up to its first zero byte) in reply, or False with
' reply empty.
Public Function KestrovaReceive(ByVal timeoutSeconds As Long, ByRef reply As String) As Boolean
    Dim buffer() As Byte
    Dim length As Long
    ReDim buffer(0 To KESTROVA_REPLY_SIZE - 1)
    reply = ""
    If RecComm(timeoutSeconds, buffer(0)) <> 1 Then Exit Function
    length = 0
    Do While length < KESTROVA_REPLY_SIZE
        If buffer(length) = 0 Then Exit Do
        length = length + 1
    Loop
    If length > 0 Then
        ReDim Preserve buffer(0 To length - 1)
        reply = StrConv(buffer, vbUnicode)
    End If
    KestrovaReceive = True
End Function

' A whole exchange, as the other bindings' examples make it: open, busy
' check, send, receive, close; each result to the Immediate window.
Public Sub KestrovaExample()
    Dim reply As String
    If IniComm("COM1:9600,N,8,1") <> 1 Then
        Debug.Print "IniComm = 0"
        Exit Sub
    End If
    Debug.Print "IniComm = 1"
    If SerialBusy(1) = 1 Then
        If EnvComm("PRE" & Chr$(&HC7) & "O") = 1 Then
            If KestrovaReceive(5, reply) Then Debug.Print "RecComm = 1 reply " & reply Else Debug.Print "RecComm = 0"
        Else
            Debug.Print "EnvComm = 0"
        End If
    Else
        Debug.Print "SerialBusy = 0"
    End If
    Debug.Print "EndComm = " & EndComm()
End Sub
