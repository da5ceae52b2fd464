; tarnwick's Windows installer, built by scripts/package-windows.sh with
; NSIS. Per user, without administrator rights: the programs under
; %LOCALAPPDATA%\Programs\tarnwick, a Start menu shortcut, a start at login
; through the user's Run key, and an entry in the Apps list. Defines given
; by the script: VERSION, PUBLISHER, PROGRAMS (the folder holding the two
; programs), ICON, OUTFILE, and SIGN (a command that signs the file %1) when
; there is a certificate.

Unicode true
; A 64-bit installer, as the programs it installs: Windows on ARM runs it too.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include LogicLib.nsh
!include x64.nsh
!include FileFunc.nsh
!include WinMessages.nsh

!define APP "tarnwick"
!define WINDOW_CLASS "tarnwick-tray"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"

Name "${APP}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
Icon "${ICON}"
UninstallIcon "${ICON}"
BrandingText "${APP} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${APP}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${APP} ${VERSION} setup"
VIAddVersionKey "LegalCopyright" "Copyright (C) ${PUBLISHER}"

!ifdef SIGN
!finalize '${SIGN}'
!uninstfinalize '${SIGN}'
!endif

Page instfiles
UninstPage instfiles

Var WasRunning

; Asks a running tarnwick to end, as Windows does at logoff: it finishes the
; document under way (30 s at most) and ends. Waits a little longer than that.
!macro EndRunningTarnwick un
Function ${un}EndRunningTarnwick
  StrCpy $WasRunning 0
  FindWindow $0 "${WINDOW_CLASS}"
  ${If} $0 == 0
    Return
  ${EndIf}
  StrCpy $WasRunning 1
  DetailPrint "Ending the running ${APP}..."
  SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=5000
  StrCpy $1 0
  ${Do}
    Sleep 250
    FindWindow $0 "${WINDOW_CLASS}"
    IntOp $1 $1 + 1
    ${If} $0 == 0
      ${ExitDo}
    ${EndIf}
  ${LoopUntil} $1 >= 160
  ${If} $0 != 0
    Abort "${APP} is still running after 40 s; end it from its icon's menu and try again."
  ${EndIf}
  Sleep 500 ; its process ends just after its window
FunctionEnd
!macroend
!insertmacro EndRunningTarnwick ""
!insertmacro EndRunningTarnwick "un."

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "${APP} needs 64-bit Windows." /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext current
FunctionEnd

Section "${APP}"
  ; An upgrade keeps the start-up choice the user made: a Run value that was
  ; removed stays removed, one turned off in Task Manager or Settings stays
  ; off (that mark is Windows' own, under StartupApproved, and untouched).
  ReadRegStr $2 HKCU "${UNINSTALL_KEY}" "DisplayVersion"
  ReadRegStr $3 HKCU "${RUN_KEY}" "${APP}"
  StrCpy $4 1
  ${If} $2 != ""
  ${AndIf} $3 == ""
    StrCpy $4 0
  ${EndIf}

  Call EndRunningTarnwick

  SetOutPath "$INSTDIR"
  File "${PROGRAMS}\tarnwick.exe"
  File "${PROGRAMS}\tarnwick-convert.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\tarnwick.exe" "" "$INSTDIR\tarnwick.exe" 0

  ${If} $4 == 1
    WriteRegStr HKCU "${RUN_KEY}" "${APP}" '"$INSTDIR\tarnwick.exe"'
  ${EndIf}

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\tarnwick.exe",0'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; What ran before runs again.
  ${If} $WasRunning == 1
    Exec '"$INSTDIR\tarnwick.exe"'
  ${EndIf}
SectionEnd

; Removes what the installer put in place, and nothing of the user's: the
; drop folder, Pictures\tarnwick, stays with whatever it holds.
Section "Uninstall"
  Call un.EndRunningTarnwick
  Delete "$INSTDIR\tarnwick.exe"
  Delete "$INSTDIR\tarnwick-convert.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${APP}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
  DeleteRegValue HKCU "${APPROVED_KEY}" "${APP}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
