; The Windows installer of TOLK Updater (NSIS 3, Modern UI 2), built on Linux
; by installer/CMakeLists.txt:
;   makensis -DTOLK_VERSION=X.Y.Z -DTOLK_OUTFILE=... -DTOLK_STAGE=<folder>
;            -DTOLK_PROGRAM=<file name> -DTOLK_ICON=<.ico>
;            -DTOLK_BITMAP=<164x314 .bmp of the welcome and finish pages>
;            [-DTOLK_SIGN=<command that signs its last argument in place>]
;            tolk-updater.nsi
; TOLK_STAGE holds the files to install and two lists made from them by
; stage.cmake: install-files.nsh (File lines) and uninstall-files.nsh (the
; matching Delete and RMDir lines).
;
; What it does:
; - Per machine, into "Program Files\TOLK Updater", with administrator
;   rights (that folder is not writable by users, so nothing can be planted
;   beside the program). The folder page is left out; /D=<folder> still
;   chooses another one.
; - A Start-menu shortcut for all users, a desktop shortcut as an option
;   (off by default and in silent mode).
; - The Apps entry under the machine's Uninstall key, 64-bit view.
; - The WebView2 runtime is looked up in the registry (machine, both views,
;   and the current user); without it the finish page says so and names
;   where to get it, and does not offer to start the program.
; - Over an installed older version it runs the old uninstaller silently
;   in its folder, then installs: one Apps entry, no files of the old
;   version left over. Over the same or a newer version it asks first; in
;   silent mode (/S) it goes ahead.
; - The uninstaller removes exactly the files, shortcuts and registry key
;   that the installer made, and the folder only if that leaves it empty.
;   The user's profile folder %LOCALAPPDATA%\com.tolk.ui stays.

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

!define PRODUCT "TOLK Updater"
!define PUBLISHER "TOLK"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define SHORTCUT "${PRODUCT}.lnk"
; The WebView2 runtime's client key (Evergreen), as Microsoft documents it
; for deciding whether the runtime is installed.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_URL "https://developer.microsoft.com/microsoft-edge/webview2/"

Name "${PRODUCT}"
OutFile "${TOLK_OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
BrandingText "${PRODUCT} ${TOLK_VERSION}"
ShowInstDetails show
ShowUninstDetails show

Var InstalledVersion
Var WebView2Version
Var FinishText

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

; ---- Installer ---------------------------------------------------------------

Function .onInit
  SetRegView 64
  SetShellVarContext all
  ReadRegStr $InstalledVersion HKLM "${UNINSTALL_KEY}" "DisplayVersion"
  ${If} $InstalledVersion != ""
    ; 0: the same version, 1: the installed one is newer, 2: this one is.
    ${VersionCompare} "$InstalledVersion" "${TOLK_VERSION}" $0
    ${If} $0 == 0
      MessageBox MB_YESNO|MB_ICONQUESTION "${PRODUCT} ${TOLK_VERSION} is already installed.$\r$\n$\r$\nInstall it again?" /SD IDYES IDYES proceed
      Abort
    ${ElseIf} $0 == 1
      MessageBox MB_YESNO|MB_ICONEXCLAMATION "A newer ${PRODUCT} ($InstalledVersion) is installed.$\r$\n$\r$\nReplace it with the older version ${TOLK_VERSION}?" /SD IDYES IDYES proceed
      Abort
    ${EndIf}
  ${EndIf}
  proceed:
FunctionEnd

; Sets $WebView2Version to the installed runtime's version, or to "" when
; the runtime is missing (no value, an empty one or 0.0.0.0).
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

Section "${PRODUCT} and its Start-menu shortcut" SecProgram
  SectionIn RO

  ; An older (or the same) version goes first, through its own uninstaller
  ; run in place (_?=), which also waits for it to finish.
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} ${FileExists} "$0\uninstall.exe"
    DetailPrint "Removing ${PRODUCT} $InstalledVersion from $0"
    ExecWait '"$0\uninstall.exe" /S _?=$0' $1
    Delete "$0\uninstall.exe"
    RMDir "$0"
  ${EndIf}

  SetOutPath "$INSTDIR"
  !include "${TOLK_STAGE}\install-files.nsh"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\${SHORTCUT}" "$INSTDIR\${TOLK_PROGRAM}" "" "$INSTDIR\${TOLK_PROGRAM}" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${TOLK_VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${TOLK_PROGRAM},0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  Call FindWebView2
  ${If} $WebView2Version == ""
    DetailPrint "The Microsoft Edge WebView2 Runtime is not installed: get it from ${WEBVIEW2_URL}"
    StrCpy $FinishText "${PRODUCT} ${TOLK_VERSION} is installed, but it needs the Microsoft Edge WebView2 Runtime, which this PC does not have yet.$\r$\n$\r$\nGet it from Microsoft with the link below, then start ${PRODUCT} from the Start menu."
  ${Else}
    DetailPrint "Microsoft Edge WebView2 Runtime $WebView2Version found"
    StrCpy $FinishText "${PRODUCT} ${TOLK_VERSION} is installed. Start it from the Start menu whenever a device needs an update."
  ${EndIf}
SectionEnd

Section /o "A shortcut on the desktop" SecDesktop
  CreateShortCut "$DESKTOP\${SHORTCUT}" "$INSTDIR\${TOLK_PROGRAM}" "" "$INSTDIR\${TOLK_PROGRAM}" 0
SectionEnd

Function FinishPageShow
  ; Without the runtime the program cannot open its window: the page links
  ; to the runtime instead of offering to start the program.
  ${If} $WebView2Version == ""
    ShowWindow $mui.FinishPage.Run 0
    SendMessage $mui.FinishPage.Run ${BM_SETCHECK} ${BST_UNCHECKED} 0
  ${Else}
    ShowWindow $mui.FinishPage.Link 0
  ${EndIf}
FunctionEnd

; Setup runs elevated; the program starts with the user's rights (through
; the shell), as it does from the Start menu.
Function StartProgram
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\${TOLK_PROGRAM}"'
FunctionEnd

; ---- Uninstaller -------------------------------------------------------------

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "Uninstall"
  !include "${TOLK_STAGE}\uninstall-files.nsh"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${SHORTCUT}"
  Delete "$DESKTOP\${SHORTCUT}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
