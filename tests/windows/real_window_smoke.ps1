# Smoke test of the real window on Windows with the WebView2 runtime
# installed (a hosted Windows runner has it; Wine has no runtime, so this
# never runs on our Linux machines). Run it from the desktop user's session,
# from the folder that holds tolk-updater.exe and WebView2Loader.dll (the
# build's src/app folder or the installed program's folder):
#   powershell -ExecutionPolicy Bypass -File real_window_smoke.ps1 [-Folder DIR] [-Screenshot FILE]
#       [-Start User|Elevated|OtherAdmin] [-Admin CREDENTIAL] [-AdminLog FILE]
# The three ways the program starts:
#   User       as the desktop user. The home page's preparation relaunches
#              the program elevated ("runas"; accept the prompt where UAC
#              asks): the first copy ends with status 0, the elevated copy
#              opens its window.
#   Elevated   elevated by the desktop user ("Run as administrator").
#   OtherAdmin elevated as another account, whose password -Admin carries
#              (what a standard user typing an administrator's password, and
#              Windows 11's Administrator Protection, do). Its log is in that
#              account's profile (-AdminLog, default guessed from its name).
# Checks, in order: the window titled tolk-updater opens (it shows once its
# page is ready to be drawn, at the latest 3 s after the page began to load);
# the page loads and a bridge call is answered, as the log file shows at
# debug level; a screenshot of the window, taken at once, is not one colour
# (a web view made in a hidden window may stay blank); a click on the title
# bar, made with the system's own input (SendInput), is answered through the
# bridge; so are Tab, Tab and Enter pressed right after (the keyboard focus
# is in the page, not in the window around it: Enter on the guitar body's
# button opens its page, whose monitor asks the program); the web view's data folder is where the
# desktop user can use it (%LOCALAPPDATA%\com.tolk.ui for the user's copy,
# %LOCALAPPDATA%\com.tolk.ui\elevated for an elevated copy, both the desktop
# user's); closing the window ends the program with status 0 where that
# status can be read; a second start ends with status 0 and brings the
# window to the front. Exits 1 on the first check that fails.
param(
    [string]$Folder = ".",
    [string]$Screenshot = "window-smoke.png",
    [ValidateSet("User", "Elevated", "OtherAdmin")] [string]$Start = "User",
    [System.Management.Automation.PSCredential]$Admin,
    [string]$AdminLog = ""
)
$ErrorActionPreference = "Stop"

function Fail([string]$why) {
    Write-Host "FAIL: $why"
    if ($script:log -and (Test-Path $script:log)) { Get-Content $script:log -Tail 30 | ForEach-Object { Write-Host "log: $_" } }
    Get-Process tolk-updater -ErrorAction SilentlyContinue | ForEach-Object { try { $_.Kill() } catch {} }
    exit 1
}

Add-Type -AssemblyName System.Drawing
Add-Type @"
using System;
using System.Runtime.InteropServices;
public static class SmokeWin32 {
    [StructLayout(LayoutKind.Sequential)] public struct RECT { public int Left, Top, Right, Bottom; }
    [DllImport("user32.dll")] public static extern bool GetWindowRect(IntPtr window, out RECT rect);
    [DllImport("user32.dll")] public static extern bool SetForegroundWindow(IntPtr window);
    [DllImport("user32.dll")] public static extern IntPtr GetForegroundWindow();
    [DllImport("dwmapi.dll")] public static extern int DwmGetWindowAttribute(IntPtr window, int attribute, out int value, int size);
    [DllImport("user32.dll")] public static extern bool SetCursorPos(int x, int y);
    [DllImport("user32.dll")] public static extern void mouse_event(uint flags, int dx, int dy, uint data, UIntPtr extra);
    [DllImport("user32.dll")] public static extern void keybd_event(byte key, byte scan, uint flags, UIntPtr extra);
    public static void Click(int x, int y) {
        SetCursorPos(x, y);
        mouse_event(0x0002, 0, 0, 0, UIntPtr.Zero);  // MOUSEEVENTF_LEFTDOWN
        mouse_event(0x0004, 0, 0, 0, UIntPtr.Zero);  // MOUSEEVENTF_LEFTUP
    }
    public static void Key(byte key) {
        keybd_event(key, 0, 0, UIntPtr.Zero);
        keybd_event(key, 0, 0x0002, UIntPtr.Zero);  // KEYEVENTF_KEYUP
    }
}
"@

# Answered bridge messages in the log so far.
function Answers() {
    if (-not (Test-Path $script:log)) { return 0 }
    return @(Select-String -Path $script:log -Pattern "webview2: answered bridge message").Count
}
function WaitForAnswerAfter([int]$before, [string]$what) {
    for ($i = 0; $i -lt 20; $i++) {
        Start-Sleep -Milliseconds 250
        if ((Answers) -gt $before) { return }
    }
    Fail "no bridge answer within 5 s after $what"
}

$program = Join-Path (Resolve-Path $Folder) "tolk-updater.exe"
if (-not (Test-Path $program)) { Fail "no tolk-updater.exe in $Folder" }
$desktopData = Join-Path $env:LOCALAPPDATA "com.tolk.ui"
# The log stays in the profile of the account that runs the copy.
if ($Start -eq "OtherAdmin") {
    if (-not $Admin) { Fail "-Start OtherAdmin needs -Admin (Get-Credential)" }
    $name = $Admin.UserName.Split("\")[-1]
    if (-not $AdminLog) { $AdminLog = Join-Path (Split-Path $env:USERPROFILE) "$name\AppData\Local\com.tolk.ui\logs\tolk-updater.log" }
    $script:log = $AdminLog
} else {
    $script:log = Join-Path $desktopData "logs\tolk-updater.log"
}
Remove-Item -ErrorAction SilentlyContinue $script:log
Get-Process tolk-updater -ErrorAction SilentlyContinue | ForEach-Object { Fail "a tolk-updater is running already (process $($_.Id))" }

# The window host's answers are logged at debug level.
$env:TOLK_LOG = "webview2=debug,info"
$env:NO_COLOR = "1"
switch ($Start) {
    "User" { $first = Start-Process -FilePath $program -PassThru }
    "Elevated" { $first = Start-Process -FilePath $program -Verb RunAs -PassThru }
    "OtherAdmin" {
        # That account's PowerShell starts the program elevated (its own consent).
        # Waited for as a process, not with -Wait: -Wait waits for every
        # process the shell starts, the program among them, until it ends.
        $inner = "`$env:TOLK_LOG='webview2=debug,info'; Start-Process -FilePath '$program' -Verb RunAs"
        $starter = Start-Process -FilePath powershell -Credential $Admin -ArgumentList "-NoProfile", "-Command", $inner -PassThru
        if (-not $starter.WaitForExit(120000)) { Fail "the other administrator's shell did not start the program within 120 s" }
        if ($starter.ExitCode -ne 0) { Fail "the other administrator's shell ended with status $($starter.ExitCode)" }
        $first = $null
    }
}

if ($Start -eq "User") {
    # The user's copy relaunches itself elevated and ends with status 0.
    if (-not $first.WaitForExit(120000)) { Fail "the user's copy did not hand over to an elevated copy within 120 s" }
    if ($first.ExitCode -ne 0) { Fail "the user's copy ended with status $($first.ExitCode), expected 0 after the relaunch" }
    if (-not (Test-Path (Join-Path $desktopData "EBWebView"))) { Fail "no web view data in $desktopData" }
    Write-Host "user's copy: relaunched elevated, status 0"
}

# The copy that stays: the elevated one in every way of starting.
$process = $null
for ($i = 0; $i -lt 120 -and -not $process; $i++) {
    Start-Sleep -Milliseconds 500
    $process = Get-Process tolk-updater -ErrorAction SilentlyContinue | Where-Object { $_.MainWindowHandle -ne [IntPtr]::Zero } | Select-Object -First 1
}
if (-not $process) { Fail "no tolk-updater window within 60 s" }
if ($process.MainWindowTitle -ne "tolk-updater") { Fail "window title '$($process.MainWindowTitle)'" }
$window = $process.MainWindowHandle
$handle = $null
try { $handle = $process.Handle } catch {}  # for the exit status; another account's process may refuse it
Write-Host "window open: $($process.MainWindowTitle) (process $($process.Id))"
# Windows 11 (build 22000 on): the frameless window asked for round corners
# (DWMWA_WINDOW_CORNER_PREFERENCE 33, DWMWCP_ROUND 2).
if ([Environment]::OSVersion.Version.Build -ge 22000) {
    $corners = 0
    if ([SmokeWin32]::DwmGetWindowAttribute($window, 33, [ref]$corners, 4) -ne 0 -or $corners -ne 2) {
        Fail "the window's corner preference is $corners, expected 2 (round)"
    }
    Write-Host "round corners asked for"
}

$answered = $false
for ($i = 0; $i -lt 120 -and -not $answered; $i++) {
    Start-Sleep -Milliseconds 500
    if (Test-Path $script:log) {
        $answered = [bool](Select-String -Path $script:log -Pattern "webview2: answered bridge message" -Quiet)
    }
}
if (-not $answered) { Fail "no bridge call answered within 60 s (log $script:log)" }
if (Select-String -Path $script:log -Pattern "loading the page failed" -Quiet) { Fail "the page did not load" }
Write-Host "page loaded, bridge call answered"

$elevatedData = Join-Path $desktopData "elevated\EBWebView"
if (-not (Test-Path $elevatedData)) { Fail "the elevated copy's web view data is not in the desktop user's $elevatedData" }
Write-Host "elevated copy's web view data: $elevatedData"

# At once: the window was shown because its page was ready to be drawn.
$rect = New-Object SmokeWin32+RECT
[SmokeWin32]::GetWindowRect($window, [ref]$rect) | Out-Null
$width = $rect.Right - $rect.Left
$height = $rect.Bottom - $rect.Top
$bitmap = New-Object System.Drawing.Bitmap $width, $height
$graphics = [System.Drawing.Graphics]::FromImage($bitmap)
$graphics.CopyFromScreen($rect.Left, $rect.Top, 0, 0, $bitmap.Size)
$bitmap.Save($Screenshot, [System.Drawing.Imaging.ImageFormat]::Png)
Write-Host "screenshot $Screenshot (${width}x${height} pixels)"
# Near one colour: a blank web view (the page has text, pictures and a frame).
$colours = @{}
for ($y = 0; $y -lt $height; $y += 4) {
    for ($x = 0; $x -lt $width; $x += 4) { $colours[$bitmap.GetPixel($x, $y).ToArgb()] = 1 }
}
if ($colours.Count -lt 16) { Fail "the window shows $($colours.Count) colours: the web view is blank" }
Write-Host "window shows $($colours.Count) colours"

# A click on the title bar (the page's drag area asks the program to move the window).
[SmokeWin32]::SetForegroundWindow($window) | Out-Null
$before = Answers
[SmokeWin32]::Click($rect.Left + [int]($width / 2), $rect.Top + 8)
WaitForAnswerAfter $before "a click on the title bar"
Write-Host "click answered"
# The keyboard: Tab to the guitar body's button (after the close button), Enter.
$before = Answers
[SmokeWin32]::Key(0x09); Start-Sleep -Milliseconds 200
[SmokeWin32]::Key(0x09); Start-Sleep -Milliseconds 200
[SmokeWin32]::Key(0x0D)
WaitForAnswerAfter $before "Tab, Tab and Enter"
Write-Host "keyboard answered"

# One copy per desktop session: a second start (as the desktop user, even
# beside another account's elevated copy) brings the window to the front and
# ends with status 0; the first copy's window stays the only one.
$second = Start-Process -FilePath $program -PassThru
if (-not $second.WaitForExit(30000)) { Fail "a second start did not end within 30 s" }
if ($second.ExitCode -ne 0) { Fail "a second start ended with status $($second.ExitCode), expected 0" }
$windows = @(Get-Process tolk-updater -ErrorAction SilentlyContinue | Where-Object { $_.MainWindowHandle -ne [IntPtr]::Zero })
if ($windows.Count -ne 1) { Fail "$($windows.Count) windows of the program after a second start" }
if ([SmokeWin32]::GetForegroundWindow() -ne $window) { Fail "the first copy's window did not come to the front" }
Write-Host "second start: status 0, the first window in front"

$process.CloseMainWindow() | Out-Null
if (-not $process.WaitForExit(15000)) { Fail "the program did not end after its window was closed" }
if ($handle) {
    if ($process.ExitCode -ne 0) { Fail "exit status $($process.ExitCode) after closing, expected 0" }
    Write-Host "closed: exit status 0"
} else {
    Write-Host "closed (its exit status cannot be read from this account)"
}
