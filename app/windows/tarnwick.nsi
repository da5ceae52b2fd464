; tarnwick's Windows installer, built by scripts/package-windows.sh with
; NSIS. Per user, without administrator rights: the programs under
; %LOCALAPPDATA%\Programs\tarnwick, a Start menu shortcut, a start at login
; through the user's Run key, and an entry in the Apps list. It speaks
; Japanese to a user whose Windows does, and English to everyone else.
; Defines given by the script: VERSION, PUBLISHER, PROGRAMS (the folder
; holding the two programs), ICON, OUTFILE, and SIGN (a command that signs
; the file %1) when there is a certificate.

Unicode true
; A 64-bit installer, as the programs it installs: Windows on ARM runs it too.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include MUI2.nsh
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
; An upgrade goes where the user put tarnwick the first time.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP} ${VERSION}"
VIProductVersion "${VERSION}.0"

!ifdef SIGN
!finalize '${SIGN}'
!uninstfinalize '${SIGN}'
!endif

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_UNABORTWARNING

!define MUI_WELCOMEPAGE_TEXT "$(WelcomeText)"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
; The finish page starts the program as the installer runs: as the user,
; since the installer asks for no elevation. A silent install shows no page,
; so there only an upgrade's own restart starts it.
!define MUI_FINISHPAGE_RUN "$INSTDIR\tarnwick.exe"
!define MUI_FINISHPAGE_RUN_TEXT "$(StartNow)"
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishPageShow
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "$(UninstallConfirmText)"
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; No language dialog: NSIS takes the user's Windows display language where
; the installer has it, and the first one loaded, English, for any other.
; The uninstaller chooses the same way.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Japanese"

VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${APP}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${APP} ${VERSION} setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Copyright (C) ${PUBLISHER}"

; Every text of our own, in both languages (makensis -WX refuses one that
; lacks either).
LangString WelcomeText ${LANG_ENGLISH} "This installs ${APP} ${VERSION} for you alone; it needs no administrator rights.$\r$\n$\r$\n${APP} watches the folder Pictures\${APP}: every PDF put there becomes PNG pictures of its pages, and the PDF is then deleted.$\r$\n$\r$\n$_CLICK"
LangString WelcomeText ${LANG_JAPANESE} "${APP} ${VERSION} をこのユーザーだけにインストールします。管理者権限は必要ありません。$\r$\n$\r$\n${APP} は「ピクチャ」の中の「${APP}」フォルダーを監視し、そこに置かれた PDF を各ページの PNG 画像に変換してから、その PDF を削除します。$\r$\n$\r$\n$_CLICK"
LangString StartNow ${LANG_ENGLISH} "&Start ${APP} now"
LangString StartNow ${LANG_JAPANESE} "今すぐ ${APP} を起動する(&S)"
LangString UninstallConfirmText ${LANG_ENGLISH} "${APP} will be removed from the folder below. The folder Pictures\${APP} stays, with everything in it. $_CLICK"
LangString UninstallConfirmText ${LANG_JAPANESE} "${APP} を次のフォルダーから削除します。「ピクチャ」の中の「${APP}」フォルダーとその中身はそのまま残ります。 $_CLICK"
LangString Needs64Bit ${LANG_ENGLISH} "${APP} needs 64-bit Windows."
LangString Needs64Bit ${LANG_JAPANESE} "${APP} には 64 ビット版の Windows が必要です。"
LangString Ending ${LANG_ENGLISH} "Ending the running ${APP}..."
LangString Ending ${LANG_JAPANESE} "実行中の ${APP} を終了しています..."
LangString StillRunning ${LANG_ENGLISH} "${APP} is still running after 40 s; end it from its icon's menu and try again."
LangString StillRunning ${LANG_JAPANESE} "${APP} が 40 秒たっても終了しません。通知領域のアイコンのメニューから「終了」を選んでから、もう一度お試しください。"
LangString StartsAtSignIn ${LANG_ENGLISH} "${APP} will start whenever you sign in (Task Manager's Startup tab can turn that off)."
LangString StartsAtSignIn ${LANG_JAPANESE} "${APP} は Windows へのサインイン時に起動します (タスク マネージャーの「スタートアップ」でオフにできます)。"
LangString StaysOffAtSignIn ${LANG_ENGLISH} "As you chose, ${APP} does not start when you sign in."
LangString StaysOffAtSignIn ${LANG_JAPANESE} "ご指定どおり、${APP} はサインイン時には起動しません。"
LangString StartingAgain ${LANG_ENGLISH} "Starting ${APP} again..."
LangString StartingAgain ${LANG_JAPANESE} "${APP} を再起動しています..."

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
  DetailPrint "$(Ending)"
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
    Abort "$(StillRunning)"
  ${EndIf}
  Sleep 500 ; its process ends just after its window
FunctionEnd
!macroend
!insertmacro EndRunningTarnwick ""
!insertmacro EndRunningTarnwick "un."

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "$(Needs64Bit)" /SD IDOK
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
    ${If} $2 == ""
      DetailPrint "$(StartsAtSignIn)"
    ${EndIf}
  ${Else}
    DetailPrint "$(StaysOffAtSignIn)"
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
    DetailPrint "$(StartingAgain)"
    Exec '"$INSTDIR\tarnwick.exe"'
  ${EndIf}
SectionEnd

; An upgrade has started tarnwick again already, and a second start would
; only open the drop folder: no offer to start it.
Function FinishPageShow
  ${If} $WasRunning == 1
    SendMessage $mui.FinishPage.Run ${BM_SETCHECK} ${BST_UNCHECKED} 0
    ShowWindow $mui.FinishPage.Run ${SW_HIDE}
    GetDlgItem $0 $HWNDPARENT 1
    SendMessage $HWNDPARENT ${WM_NEXTDLGCTL} $0 1
  ${EndIf}
FunctionEnd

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
