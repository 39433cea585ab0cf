; The Windows installer of TOLK Updater (NSIS 3, Modern UI 2), built on Linux
; by installer/CMakeLists.txt:
;   makensis -DTOLK_VERSION=X.Y.Z -DTOLK_OUTFILE=... -DTOLK_STAGE=<folder>
;            -DTOLK_PROGRAM=<file name> -DTOLK_ICON=<.ico>
;            -DTOLK_BITMAP=<164x314 .bmp of the welcome and finish pages>
;            [-DTOLK_SIGN=<command that signs its last argument in place>]
;            tolk-updater.nsi
; TOLK_STAGE holds the files to install and the lists that stage.cmake makes
; from them (File lines, Delete lines, RMDir lines, the names, the size).
;
; What it does:
; - Per machine, into "Program Files\TOLK Updater", with administrator
;   rights (that folder is not writable by users, so nothing can be planted
;   beside the program). Without them Setup ends at once with status 740.
;   The folder page is left out; /D=<folder> chooses another one, which must
;   be the folder of the installed version or hold nothing but names of
;   Setup's own files (empty, missing, or left by an installation that
;   ended half-way). An upgrade stays in the installed version's folder.
; - A Start-menu shortcut for all users, a desktop shortcut as an option:
;   off on a first install and in silent mode, kept on an upgrade that
;   replaces an installation which has one. Each carries the program's
;   application user model ID (com.tolk.ui), as the window does, so that
;   a pinned shortcut and the running program are one taskbar button.
; - The Apps entry under the machine's Uninstall key, 64-bit view; its
;   EstimatedSize counts the files Setup puts down, nothing else.
; - The WebView2 runtime is looked up in the registry (machine, both views,
;   and the current user). Found, the finish page offers to start the
;   program (ticked). Not found, the runtime may still be there for the
;   person at the screen (Setup may run as an administrator of another
;   account, whose hive HKCU then is): the page says that the program needs
;   the runtime, links to it, and offers to start the program unticked.
;   "Start now" hands the program to the desktop shell, which starts it
;   with the person's own rights, as the program's link opener does.
; - Before it changes anything, Setup makes sure that TOLK Updater is not
;   running and that every file it replaces can be written and deleted; it
;   asks the person to close the program (Retry, Cancel). Then over an
;   installed version it runs that version's uninstaller silently in its
;   folder and checks its status, then installs: the uninstaller and the
;   Apps entry first, then the files, so that an installation that ends
;   half-way (a full disk) can be removed or installed again. One Apps
;   entry, no files of the old version left over. Over the same version it
;   asks first (silent mode goes ahead); over a newer one it asks first, and
;   silent mode refuses unless /ALLOWDOWNGRADE is given.
; - The uninstaller makes the same check first, then removes exactly the
;   files, shortcuts and registry key that the installer made, and the
;   folder only if that leaves it empty. The user's profile folder
;   %LOCALAPPDATA%\com.tolk.ui stays.
;
; Exit status of Setup and of the uninstaller (the uninstaller's own status
; reaches its caller only when it runs in place, with _?=<its folder>):
;      0  done
;      1  the person cancelled (NSIS)
;      2  the person answered No to reinstalling or downgrading (NSIS)
;     32  TOLK Updater is running or one of its files is in use
;         (ERROR_SHARING_VIOLATION); nothing was changed
;    145  /D= names a folder that holds files other than TOLK Updater's own
;         and no installation of it (ERROR_DIR_NOT_EMPTY); nothing was
;         changed
;    740  no administrator rights (ERROR_ELEVATION_REQUIRED)
;   1603  a file could not be written or removed, or the installed
;         version's uninstaller failed (ERROR_INSTALL_FAILURE)
;   1638  silent mode over a newer version, without /ALLOWDOWNGRADE
;         (ERROR_PRODUCT_VERSION); nothing was changed

!ifndef TOLK_VERSION | TOLK_OUTFILE | TOLK_STAGE | TOLK_PROGRAM | TOLK_ICON | TOLK_BITMAP
  !error "TOLK_VERSION, TOLK_OUTFILE, TOLK_STAGE, TOLK_PROGRAM, TOLK_ICON and TOLK_BITMAP must be defined"
!endif

Unicode true
Target amd64-unicode
ManifestDPIAware true
ManifestSupportedOS all
RequestExecutionLevel admin
SetCompressor /SOLID lzma

; Signed builds: the uninstaller is signed before it goes into the
; installer, the installer once it is written.
!ifdef TOLK_SIGN
  !uninstfinalize '${TOLK_SIGN} "%1"' = 0
  !finalize '${TOLK_SIGN} "%1"' = 0
!endif

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include Sections.nsh
!include "${TOLK_STAGE}\staged-size.nsh"

!define PRODUCT "TOLK Updater"
!define PUBLISHER "TOLK"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define SHORTCUT "${PRODUCT}.lnk"
; The class of the program's window (src/shell/webview2/win32_window.cpp):
; a window of it means the program is running.
!define WINDOW_CLASS "tolk-updater.window"
; The WebView2 runtime's client key (Evergreen), as Microsoft documents it
; for deciding whether the runtime is installed.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_URL "https://developer.microsoft.com/microsoft-edge/webview2/"

!define STATUS_IN_USE 32
!define STATUS_FOLDER_NOT_EMPTY 145
!define STATUS_NO_ADMIN 740
!define STATUS_FAILED 1603
!define STATUS_NEWER_INSTALLED 1638

Name "${PRODUCT}"
OutFile "${TOLK_OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
; An upgrade goes where the installed version is (/D= still overrides).
; A 64-bit installer reads the registry's 64-bit view here.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${TOLK_VERSION}"
ShowInstDetails show
ShowUninstDetails show

Var InstalledVersion
Var InstalledDir
Var WebView2Version
Var FinishText
Var BusyFile
Var FailureStatus
Var WriteFailed
Var ForeignName

; ---- Pages -----------------------------------------------------------------

!define MUI_ICON "${TOLK_ICON}"
!define MUI_UNICON "${TOLK_ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${TOLK_BITMAP}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC

!define MUI_WELCOMEPAGE_TITLE "Welcome to ${PRODUCT} ${TOLK_VERSION}"
!define MUI_WELCOMEPAGE_TEXT "${PRODUCT} brings the firmware of your TOLK guitar and of its USB wireless receiver up to date.$\r$\n$\r$\nSetup puts it into the Program Files folder for everyone on this PC and adds it to the Start menu. You can remove it again at any time from Settings, Apps.$\r$\n$\r$\nClick Next to continue."
!insertmacro MUI_PAGE_WELCOME

!define MUI_PAGE_HEADER_TEXT "Shortcuts"
!define MUI_PAGE_HEADER_SUBTEXT "Choose where ${PRODUCT} can be started from."
!define MUI_COMPONENTSPAGE_TEXT_TOP "${PRODUCT} always gets a shortcut in the Start menu. Tick the box for one on the desktop as well, then click Install."
!insertmacro MUI_PAGE_COMPONENTS

!insertmacro MUI_PAGE_INSTFILES

!define MUI_FINISHPAGE_TITLE "${PRODUCT} is installed"
!define MUI_FINISHPAGE_TEXT "$FinishText"
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT} now"
!define MUI_FINISHPAGE_RUN_FUNCTION StartProgram
!define MUI_FINISHPAGE_LINK "Get the WebView2 Runtime from Microsoft"
!define MUI_FINISHPAGE_LINK_LOCATION "${WEBVIEW2_URL}"
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishPageShow
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${TOLK_VERSION}.0"
VIFileVersion "${TOLK_VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${TOLK_VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${TOLK_VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "${PUBLISHER}"

; ---- Shared by Setup and the uninstaller -------------------------------------

; End Setup or the uninstaller with `status` after telling the person why
; (silent mode shows no box: the status says it). TOLK_QUIT is for the
; checks made before anything is changed; TOLK_FAIL, in a section, lists the
; reason in the details, and its Abort marks the installation failed, with
; .onInstFailed / un.onUninstFailed giving the status.
!macro TOLK_QUIT status message
  SetErrorLevel ${status}
  MessageBox MB_OK|MB_ICONSTOP "${message}" /SD IDOK
  Quit
!macroend
!macro TOLK_FAIL status message
  StrCpy $FailureStatus ${status}
  SetErrorLevel ${status}
  DetailPrint "${message}"
  MessageBox MB_OK|MB_ICONSTOP "${message}" /SD IDOK
  Abort
!macroend

; Setup writes into Program Files, the machine's Start menu and HKLM: without
; administrator rights (UAC off, a standard user) every write would fail.
!macro TOLK_REQUIRE_ADMIN
!ifdef TOLK_TEST_ACCOUNT_TYPE
  ; For the tests: Wine answers Admin to every process.
  Push "${TOLK_TEST_ACCOUNT_TYPE}"
!else
  UserInfo::GetAccountType
!endif
  Pop $0
  ${If} $0 != "Admin"
    !insertmacro TOLK_QUIT ${STATUS_NO_ADMIN} "Installing or removing ${PRODUCT} needs administrator rights. Start it again and allow it to make changes, or ask an administrator of this PC."
  ${EndIf}
!macroend

; For each file that Setup replaces and the uninstaller removes: is it in the
; folder $R0 and can it not be opened for writing and deleting? A running
; program's file, and a DLL it has loaded, cannot be written (Windows keeps
; them open while they run); a file that another program holds without
; sharing writes cannot either, and one that it holds without sharing
; deletes (FILE_SHARE_DELETE) cannot be deleted. The open asks for both
; (GENERIC_WRITE, DELETE) and shares everything, so that it fails exactly
; when a handle of someone else stands in the way of a write or a delete:
; then nothing is removed, rather than every file but that one.
!define GENERIC_WRITE_AND_DELETE 0x40010000
!define FILE_SHARE_ALL 7
!define OPEN_EXISTING 3
!macro TOLK_EACH_FILE name
  ${If} $BusyFile == ""
  ${AndIf} ${FileExists} "$R0\${name}"
    System::Call 'kernel32::CreateFileW(w "$R0\${name}", i ${GENERIC_WRITE_AND_DELETE}, i ${FILE_SHARE_ALL}, p 0, i ${OPEN_EXISTING}, i 0, p 0) p .R2'
    ${If} $R2 == -1
      StrCpy $BusyFile "$R0\${name}"
    ${Else}
      System::Call 'kernel32::CloseHandle(p R2)'
    ${EndIf}
  ${EndIf}
!macroend

; Returns when no window of the program is open and every file of ours in the
; folder $R0 can be written. Otherwise it asks the person to close the
; program and try again; Cancel, and silent mode, end with status 32 before
; anything is changed.
!macro TOLK_CHECK_PROGRAM_CLOSED un
Function ${un}CheckProgramClosed
  retry:
  StrCpy $BusyFile ""
  FindWindow $R1 "${WINDOW_CLASS}"
  ${If} $R1 != 0
    StrCpy $R1 "${PRODUCT} is running."
  ${Else}
    ${If} $R0 != ""
      !include "${TOLK_STAGE}\file-names.nsh"
    ${EndIf}
    StrCpy $R1 ""
    ${If} $BusyFile != ""
      StrCpy $R1 "A file of ${PRODUCT} is in use:$\r$\n$BusyFile"
    ${EndIf}
  ${EndIf}
  ${If} $R1 != ""
    DetailPrint "$R1"
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$R1$\r$\n$\r$\nClose ${PRODUCT}, then click Retry (Cancel changes nothing)." /SD IDCANCEL IDRETRY retry
    SetErrorLevel ${STATUS_IN_USE}
    Quit
  ${EndIf}
FunctionEnd
!macroend
!insertmacro TOLK_CHECK_PROGRAM_CLOSED ""
!insertmacro TOLK_CHECK_PROGRAM_CLOSED "un."

; ---- Installer ---------------------------------------------------------------

; Is $R7, a name inside the install folder, one of ours? A file of the
; file list or the uninstaller; a sub-folder ("licenses\") that files of the
; list are in. Sets $R6 to 1 when it is (NSIS compares without case, as
; Windows names go).
!macroundef TOLK_EACH_FILE
!macro TOLK_EACH_FILE name
  ${If} $R6 == ""
    StrLen $R5 $R7
    StrCpy $R4 $R7 1 -1
    ${If} $R4 == "\"
      StrCpy $R4 "${name}" $R5
    ${Else}
      StrCpy $R4 "${name}"
    ${EndIf}
    ${If} $R4 == $R7
      StrCpy $R6 1
    ${EndIf}
  ${EndIf}
!macroend
Function IsOurName
  StrCpy $R6 ""
  ${If} $R7 == "uninstall.exe"
    StrCpy $R6 1
  ${EndIf}
  !include "${TOLK_STAGE}\file-names.nsh"
FunctionEnd

; Sets $ForeignName to the first name in the folder $INSTDIR\<the name on
; top of the stack, which it takes> that is not one of ours, looking into
; our sub-folders; leaves it empty when there is none. The name on the stack
; is empty for the folder itself, or a sub-folder's ending with "\".
Function FindForeignName
  Exch $0
  Push $1
  Push $2
  FindFirst $1 $2 "$INSTDIR\$0*"
  ${Do}
    ${If} $2 == ""
    ${OrIf} $ForeignName != ""
      ${ExitDo}
    ${EndIf}
    ${If} $2 != "."
    ${AndIf} $2 != ".."
      StrCpy $R7 "$0$2"
      StrCpy $R3 ""
      ${If} ${FileExists} "$INSTDIR\$R7\*.*"
        StrCpy $R7 "$R7\"
        StrCpy $R3 1
      ${EndIf}
      Call IsOurName
      ${If} $R6 == ""
        StrCpy $ForeignName $R7
      ${ElseIf} $R3 == 1
        Push $R7
        Call FindForeignName
      ${EndIf}
    ${EndIf}
    FindNext $1 $2
  ${Loop}
  FindClose $1
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Sets $WebView2Version to the installed runtime's version, or to "" when it
; was not found (no value, an empty one or 0.0.0.0). Not found is not
; "missing": run over the shoulder of a standard user, Setup's HKCU is the
; administrator's, not the hive of the person who will use the program.
Function FindWebView2
  StrCpy $WebView2Version ""
  ; Machine-wide: the 32-bit view (WOW6432Node) on 64-bit Windows, then the
  ; 64-bit view; then the current user's installation.
  SetRegView 32
  ReadRegStr $0 HKLM "SOFTWARE\${WEBVIEW2_CLIENT}" "pv"
  SetRegView 64
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKLM "SOFTWARE\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 != ""
  ${AndIf} $0 != "0.0.0.0"
    StrCpy $WebView2Version $0
  ${EndIf}
FunctionEnd

; Makes the shortcut $0 to the program and writes the program's
; application user model ID into it with Setup's helper
; (installer/shortcut_id.cpp; NSIS has no command for it): the window sets
; the same ID on itself, and the taskbar shows a pinned shortcut and the
; running window as one button only when both carry it. Not worth failing
; the installation for: without the ID the shortcut still starts the
; program.
Function MakeShortcut
  CreateShortCut "$0" "$INSTDIR\${TOLK_PROGRAM}" "" "$INSTDIR\${TOLK_PROGRAM}" 0
  InitPluginsDir
  File "/oname=$PLUGINSDIR\tolk-shortcut-id.exe" "${TOLK_STAGE}\setup\tolk-shortcut-id.exe"
  nsExec::ExecToLog '"$PLUGINSDIR\tolk-shortcut-id.exe" "$0"'
  Pop $1
  ${If} $1 != 0
    DetailPrint "The shortcut $0 has no taskbar ID (status $1): pinned, it shows as a taskbar button of its own beside the running ${PRODUCT}."
  ${EndIf}
FunctionEnd

Section "${PRODUCT} and its Start-menu shortcut" SecProgram
  SectionIn RO

  ; Nothing is changed before the program is closed and its files, here and
  ; in the installed version's folder, can be written and deleted.
  StrCpy $R0 $INSTDIR
  Call CheckProgramClosed
  ${If} $InstalledDir != $INSTDIR
    StrCpy $R0 $InstalledDir
    Call CheckProgramClosed
  ${EndIf}

  ; The installed version goes first, through its own uninstaller run in
  ; place (_?=), which also waits for it and gives its status. It checks
  ; again that the program is closed and removes nothing if it is not.
  ${If} $InstalledDir != ""
  ${AndIf} ${FileExists} "$InstalledDir\uninstall.exe"
    DetailPrint "Removing ${PRODUCT} $InstalledVersion from $InstalledDir"
    ClearErrors
    ExecWait '"$InstalledDir\uninstall.exe" /S _?=$InstalledDir' $1
    ${If} ${Errors}
    ${OrIf} $1 != 0
      !insertmacro TOLK_FAIL ${STATUS_FAILED} "${PRODUCT} $InstalledVersion could not be removed (status $1): it stays as it is. Close ${PRODUCT} and start Setup again."
    ${EndIf}
    Delete "$InstalledDir\uninstall.exe"
    RMDir "$InstalledDir"
  ${EndIf}

  ; The uninstaller and the Apps entry come before the files: NSIS ends the
  ; installation outright when a file cannot be written once it was opened
  ; (a full disk) or when the person answers Abort to one that cannot be
  ; opened, and whatever is on disk by then can still be removed, or
  ; installed again over (the folder check takes a folder that holds only
  ; files of ours). Without the uninstaller nothing else is written.
  SetOutPath "$INSTDIR"
  ClearErrors
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ${If} ${Errors}
    !insertmacro TOLK_FAIL ${STATUS_FAILED} "The uninstaller of ${PRODUCT} could not be written to $INSTDIR. Make room on the drive and start Setup again."
  ${EndIf}

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${TOLK_VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${TOLK_PROGRAM},0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ; In KiB: the staged files (counted at build time) and the uninstaller;
  ; other files in the folder are not ours to count.
  FileOpen $0 "$INSTDIR\uninstall.exe" r
  FileSeek $0 0 END $1
  FileClose $0
  IntOp $1 $1 + ${TOLK_STAGED_BYTES}
  IntOp $1 $1 + 1023
  IntOp $1 $1 / 1024
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $1

  ; A file that cannot be opened for writing is skipped by NSIS in silent
  ; mode (and when the person answers Ignore) with the error flag set; any
  ; such file fails the installation (see the last section).
  ClearErrors
  StrCpy $WriteFailed ""
  !include "${TOLK_STAGE}\install-files.nsh"
  SetOutPath "$INSTDIR"
  ${If} ${Errors}
    StrCpy $WriteFailed 1
  ${EndIf}

  StrCpy $0 "$SMPROGRAMS\${SHORTCUT}"
  Call MakeShortcut

  Call FindWebView2
  ${If} $WebView2Version == ""
    DetailPrint "Setup did not find the Microsoft Edge WebView2 Runtime: it is at ${WEBVIEW2_URL}"
    StrCpy $FinishText "${PRODUCT} ${TOLK_VERSION} is installed. It needs the Microsoft Edge WebView2 Runtime, which Setup did not find on this PC.$\r$\n$\r$\nIf ${PRODUCT} says that the runtime is missing, get it from Microsoft with the link below."
  ${Else}
    DetailPrint "Microsoft Edge WebView2 Runtime $WebView2Version found"
    StrCpy $FinishText "${PRODUCT} ${TOLK_VERSION} is installed. Start it from the Start menu whenever a device needs an update."
  ${EndIf}
SectionEnd

Section /o "A shortcut on the desktop" SecDesktop
  StrCpy $0 "$DESKTOP\${SHORTCUT}"
  Call MakeShortcut
SectionEnd

Section "-Written"
  ${If} $WriteFailed != ""
    !insertmacro TOLK_FAIL ${STATUS_FAILED} "Some files of ${PRODUCT} could not be written (see the list above). Close ${PRODUCT} and start Setup again."
  ${EndIf}
SectionEnd

Function .onInit
  SetRegView 64
  SetShellVarContext all
  StrCpy $FailureStatus ${STATUS_FAILED}
  !insertmacro TOLK_REQUIRE_ADMIN

  ReadRegStr $InstalledVersion HKLM "${UNINSTALL_KEY}" "DisplayVersion"
  ReadRegStr $InstalledDir HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $InstalledVersion != ""
    ; 0: the same version, 1: the installed one is newer, 2: this one is.
    ${VersionCompare} "$InstalledVersion" "${TOLK_VERSION}" $0
    ${If} $0 == 0
      MessageBox MB_YESNO|MB_ICONQUESTION "${PRODUCT} ${TOLK_VERSION} is already installed.$\r$\n$\r$\nInstall it again?" /SD IDYES IDYES same_version_confirmed
      Abort
      same_version_confirmed:
    ${ElseIf} $0 == 1
      ${If} ${Silent}
        ${GetParameters} $1
        ClearErrors
        ${GetOptions} $1 "/ALLOWDOWNGRADE" $2
        ${If} ${Errors}
          !insertmacro TOLK_QUIT ${STATUS_NEWER_INSTALLED} "A newer ${PRODUCT} ($InstalledVersion) is installed; /ALLOWDOWNGRADE replaces it with ${TOLK_VERSION}."
        ${EndIf}
      ${Else}
        MessageBox MB_YESNO|MB_ICONEXCLAMATION "A newer ${PRODUCT} ($InstalledVersion) is installed.$\r$\n$\r$\nReplace it with the older version ${TOLK_VERSION}?" IDYES downgrade_confirmed
        Abort
        downgrade_confirmed:
      ${EndIf}
    ${EndIf}
  ${EndIf}

  ; A folder of the person's own (/D=) with files in it is not ours to fill
  ; and later empty: Setup only uses the folder of the installed version, or
  ; one that holds nothing but names of its own files and the uninstaller
  ; (empty, new, or what an installation that ended half-way left there).
  ${If} $INSTDIR != $InstalledDir
    StrCpy $ForeignName ""
    Push ""
    Call FindForeignName
    ${If} $ForeignName != ""
      !insertmacro TOLK_QUIT ${STATUS_FOLDER_NOT_EMPTY} "The folder $INSTDIR already holds other files ($ForeignName). Choose an empty or new folder for ${PRODUCT}."
    ${EndIf}
  ${EndIf}

  ; An upgrade keeps the desktop shortcut that the installed version has.
  ${If} ${FileExists} "$DESKTOP\${SHORTCUT}"
    !insertmacro SelectSection ${SecDesktop}
  ${EndIf}

  ; Told now rather than after the pages; checked again before Install.
  StrCpy $R0 $InstalledDir
  Call CheckProgramClosed
FunctionEnd

Function .onInstFailed
  SetErrorLevel $FailureStatus
FunctionEnd

Function FinishPageShow
  ; Not found, the runtime may still be there for the person at the screen:
  ; the page offers the program unticked, with the link to the runtime.
  ${If} $WebView2Version == ""
    SendMessage $mui.FinishPage.Run ${BM_SETCHECK} ${BST_UNCHECKED} 0
  ${Else}
    ShowWindow $mui.FinishPage.Link 0
  ${EndIf}
FunctionEnd

; Setup runs elevated, perhaps as another account: the program starts
; through the desktop shell, with the rights of the person at the desktop,
; as it does from the Start menu (see installer/start_program.cpp). Where the
; shell does not take it, the person is told to use the Start menu; the
; program is never started with Setup's rights.
Function StartProgram
  InitPluginsDir
  File "/oname=$PLUGINSDIR\tolk-start-program.exe" "${TOLK_STAGE}\setup\tolk-start-program.exe"
  ClearErrors
  ExecWait '"$PLUGINSDIR\tolk-start-program.exe" "$INSTDIR\${TOLK_PROGRAM}"' $0
  ${If} ${Errors}
  ${OrIf} $0 != 0
    MessageBox MB_OK|MB_ICONINFORMATION "Setup could not start ${PRODUCT} for you. Start it from the Start menu: ${PRODUCT}."
  ${EndIf}
FunctionEnd

; ---- Uninstaller -------------------------------------------------------------

Function un.onInit
  SetRegView 64
  SetShellVarContext all
  StrCpy $FailureStatus ${STATUS_FAILED}
  !insertmacro TOLK_REQUIRE_ADMIN
FunctionEnd

Section "Uninstall"
  ; Nothing is removed while the program runs: a running program's files
  ; cannot be deleted, and what is left would be unregistered.
  StrCpy $R0 $INSTDIR
  Call un.CheckProgramClosed

  ClearErrors
  !include "${TOLK_STAGE}\uninstall-files.nsh"
  ${If} ${Errors}
    !insertmacro TOLK_FAIL ${STATUS_FAILED} "Some files of ${PRODUCT} could not be removed (see the list above); it stays in Settings, Apps. Close ${PRODUCT} and uninstall it again."
  ${EndIf}
  ; Folders go only when empty: files of the person's own stay.
  !include "${TOLK_STAGE}\uninstall-folders.nsh"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${SHORTCUT}"
  Delete "$DESKTOP\${SHORTCUT}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

Function un.onUninstFailed
  SetErrorLevel $FailureStatus
FunctionEnd
