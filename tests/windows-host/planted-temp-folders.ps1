# What only a real Windows host shows about the restore's fixed folders in the
# temporary directory and about shutdown during start-up. Run from an elevated
# PowerShell in the folder holding kavrin-backup.exe and agent-sim.exe:
#   powershell -ExecutionPolicy Bypass -File planted-temp-folders.ps1
# 1. A junction planted as %TEMP%\kavrin-restore-test is refused (no file lands
#    behind it), and a fresh folder gets a protected ACL of SYSTEM,
#    Administrators and the owner.
# 2. Ctrl+Break sent while the helper waits for the handshake ends it at once.
$ErrorActionPreference = "Stop"
$here = Split-Path -Parent $MyInvocation.MyCommand.Path
$work = Join-Path $env:TEMP ("kb-host-" + [guid]::NewGuid())
New-Item -ItemType Directory -Path "$work\src", "$work\store", "$work\conf", "$work\elsewhere" | Out-Null
Set-Content "$work\src\a.txt" "alpha"
@"
backup_enabled: true
backup_paths: ['$work\src']
backup_provider: local
backup_local_path: '$work\store'
"@ | Set-Content "$work\conf\agent.yaml"

$root = Join-Path $env:TEMP "kavrin-restore-test"
if (Test-Path $root) { cmd /c rmdir /s /q $root }
cmd /c mklink /J $root "$work\elsewhere" | Out-Null
& "$here\agent-sim.exe" --helper "$here\kavrin-backup.exe" --config-dir "$work\conf" --quiet backup_run backup_list |
  Out-File "$work\out.txt"
$id = (Get-Content "$work\out.txt" | Select-Object -Last 1 | ConvertFrom-Json).stdout | ConvertFrom-Json |
  Select-Object -First 1 -ExpandProperty id
$out = & "$here\agent-sim.exe" --helper "$here\kavrin-backup.exe" --config-dir "$work\conf" --quiet `
  "backup_test_restore={`"snapshotId`":`"$id`"}"
Write-Output "test restore through a planted junction: $out"
if ((Get-ChildItem "$work\elsewhere" -Recurse | Measure-Object).Count -ne 0) { throw "a file landed behind the junction" }
if ($out -notmatch "link or junction") { throw "the junction was not refused" }
cmd /c rmdir $root

& "$here\agent-sim.exe" --helper "$here\kavrin-backup.exe" --config-dir "$work\conf" --quiet `
  "backup_test_restore={`"snapshotId`":`"$id`"}" | Out-Null
(Get-Acl $root).Access | Format-Table IdentityReference, FileSystemRights, IsInherited
if ((Get-Acl $root).AreAccessRulesProtected -ne $true) { throw "the folder's ACL is not protected" }

# 2. A silent agent: the helper waits in the handshake; Ctrl+Break must end it.
$pipe = New-Object System.IO.Pipes.NamedPipeServerStream("kb-host-silent", "InOut")
$env:KAVRIN_IPC_PRESESSION_KEY = "aa" * 32
$p = Start-Process "$here\kavrin-backup.exe" -ArgumentList "--socket", "\\.\pipe\kb-host-silent" -PassThru
$pipe.WaitForConnection()
Start-Sleep -Seconds 1
Add-Type -Namespace K -Name C -MemberDefinition @"
[DllImport("kernel32.dll")] public static extern bool AttachConsole(uint p);
[DllImport("kernel32.dll")] public static extern bool FreeConsole();
[DllImport("kernel32.dll")] public static extern bool GenerateConsoleCtrlEvent(uint e, uint g);
"@
[K.C]::FreeConsole() | Out-Null; [K.C]::AttachConsole($p.Id) | Out-Null
[K.C]::GenerateConsoleCtrlEvent(1, 0) | Out-Null
if (-not $p.WaitForExit(10000)) { $p.Kill(); throw "the helper ignored Ctrl+Break during the handshake" }
Write-Output "helper ended with exit code $($p.ExitCode) after Ctrl+Break during the handshake"
Remove-Item -Recurse -Force $work
