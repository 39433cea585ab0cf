# Smoke test of the real window on Windows with the WebView2 runtime
# installed (a hosted Windows runner has it; Wine has no runtime, so this
# never runs on our Linux machines). Usage, from the folder that holds
# tolk-updater.exe and WebView2Loader.dll (the build's src/app folder or the
# installed program's folder):
#   powershell -ExecutionPolicy Bypass -File real_window_smoke.ps1 [-Folder DIR] [-Screenshot FILE]
# Checks, in order: the program starts and opens its window titled
# tolk-updater; the page loads and its first bridge call (the home page's
# preparation command) is answered, as the log file shows at debug level; a
# screenshot of the window is taken; closing the window ends the program
# with status 0. Exits 1 on the first check that fails.
param(
    [string]$Folder = ".",
    [string]$Screenshot = "window-smoke.png"
)
$ErrorActionPreference = "Stop"

function Fail([string]$why) {
    Write-Host "FAIL: $why"
    if (Test-Path $script:log) { Get-Content $script:log -Tail 30 | ForEach-Object { Write-Host "log: $_" } }
    if ($script:process -and -not $script:process.HasExited) { $script:process.Kill() }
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
}
"@

$program = Join-Path (Resolve-Path $Folder) "tolk-updater.exe"
if (-not (Test-Path $program)) { Fail "no tolk-updater.exe in $Folder" }
$script:log = Join-Path $env:LOCALAPPDATA "com.tolk.ui\logs\tolk-updater.log"
Remove-Item -ErrorAction SilentlyContinue $script:log

# The window host's answers are logged at debug level.
$env:TOLK_LOG = "webview2=debug,info"
$env:NO_COLOR = "1"
$script:process = Start-Process -FilePath $program -PassThru

$window = [IntPtr]::Zero
for ($i = 0; $i -lt 120 -and $window -eq [IntPtr]::Zero; $i++) {
    Start-Sleep -Milliseconds 500
    if ($script:process.HasExited) { Fail "the program ended with status $($script:process.ExitCode) before its window opened" }
    $script:process.Refresh()
    $window = $script:process.MainWindowHandle
}
if ($window -eq [IntPtr]::Zero) { Fail "no window within 60 s" }
if ($script:process.MainWindowTitle -ne "tolk-updater") { Fail "window title '$($script:process.MainWindowTitle)'" }
Write-Host "window open: $($script:process.MainWindowTitle)"

$answered = $false
for ($i = 0; $i -lt 120 -and -not $answered; $i++) {
    Start-Sleep -Milliseconds 500
    if (Test-Path $script:log) {
        $answered = [bool](Select-String -Path $script:log -Pattern "webview2: answered bridge message" -Quiet)
    }
}
if (-not $answered) { Fail "no bridge call answered within 60 s" }
if (Select-String -Path $script:log -Pattern "loading the page failed" -Quiet) { Fail "the page did not load" }
Write-Host "page loaded, bridge call answered"

Start-Sleep -Seconds 2  # let images and fonts settle
[SmokeWin32]::SetForegroundWindow($window) | Out-Null
$rect = New-Object SmokeWin32+RECT
[SmokeWin32]::GetWindowRect($window, [ref]$rect) | Out-Null
$width = $rect.Right - $rect.Left
$height = $rect.Bottom - $rect.Top
$bitmap = New-Object System.Drawing.Bitmap $width, $height
$graphics = [System.Drawing.Graphics]::FromImage($bitmap)
$graphics.CopyFromScreen($rect.Left, $rect.Top, 0, 0, $bitmap.Size)
$bitmap.Save($Screenshot, [System.Drawing.Imaging.ImageFormat]::Png)
Write-Host "screenshot $Screenshot (${width}x${height} pixels)"

$script:process.CloseMainWindow() | Out-Null
if (-not $script:process.WaitForExit(15000)) { Fail "the program did not end after its window was closed" }
if ($script:process.ExitCode -ne 0) { Fail "exit status $($script:process.ExitCode) after closing, expected 0" }
Write-Host "closed: exit status 0"
