# Shows on a real Windows host (run as Administrator) what the fake tools
# under Wine cannot: the real reg, bcdedit, driverquery, certutil, sc,
# schtasks, netsh, dism, appcmd, cmd and wmic answering the helper's
# system-state collection and hardware profile.
#
#   powershell -ExecutionPolicy Bypass -File scripts\windows\check-systemstate.ps1 -BuildDir build-windows
#
# Checks: the hardware profile against CIM, with and without wmic; the connected-adapter query
# (whose where clause carries double quotes) finding the adapters; the host
# name being the DNS one; tool output (console code page) arriving as UTF-8;
# the staging folder's protected access list (System and Administrators
# only); and a backup with system state storing the artifacts and their
# manifest under snapshots\<id>\system-state while the listing shows one snapshot.
param([string]$BuildDir = "build-windows")
$ErrorActionPreference = "Stop"
$sim = Join-Path $BuildDir "tools\agent-sim\agent-sim.exe"
$helper = Join-Path $BuildDir "src\app\kavrin-backup.exe"
$failures = 0
function Check($ok, $what) {
  if ($ok) { Write-Host "ok    $what" } else { Write-Host "FAIL  $what"; $script:failures++ }
}
function Run-Sim($configDir, [string[]]$steps) {
  $lines = & $sim --helper $helper --config-dir $configDir --timeout 1800 --quiet @steps
  return @($lines | Where-Object { $_ } | ForEach-Object { $_ | ConvertFrom-Json })
}

$work = Join-Path $env:TEMP ("kb-systemstate-check-" + [guid]::NewGuid())
$config = Join-Path $work "config"
New-Item -ItemType Directory -Force $config | Out-Null

# 1. Hardware profile, without backup configured: through wmic where it is
# installed, and again with wmic hidden from the helper's search path, as on
# Windows 11 24H2 and later where it is an optional feature (then the helper
# reads the same classes through Get-CimInstance).
$cpu = Get-CimInstance Win32_Processor | Select-Object -First 1
$mem = [int64][math]::Floor((Get-CimInstance Win32_ComputerSystem).TotalPhysicalMemory / 1MB)
$nics = @(Get-CimInstance Win32_NetworkAdapter -Filter "NetConnectionStatus=2")
function Check-Profile($r, $how) {
  Check $r[0].success "${how}: hardware_profile succeeded: $($r[0].stderr)"
  $hw = $r[0].stdout | ConvertFrom-Json
  Check ($hw.cpuModel -eq $cpu.Name.Trim()) "${how}: cpuModel '$($hw.cpuModel)' is '$($cpu.Name.Trim())'"
  Check ($hw.cpuCores -eq $cpu.NumberOfCores) "${how}: cpuCores $($hw.cpuCores) is $($cpu.NumberOfCores)"
  Check ($hw.totalMemoryMB -eq $mem) "${how}: totalMemoryMB $($hw.totalMemoryMB) is $mem"
  Check (@($hw.networkAdapters).Count -eq $nics.Count) "${how}: connected adapters: $(@($hw.networkAdapters).Count) of $($nics.Count)"
  Check ($null -ne $hw.disks) "${how}: disks listed"
  return $hw
}
$how = if (Get-Command wmic -ErrorAction SilentlyContinue) { "wmic" } else { "CIM (no wmic here)" }
$hw = Check-Profile (Run-Sim $config @("hardware_profile")) $how
$savedPath = $env:PATH
$env:PATH = (($env:PATH -split ';') | Where-Object { $_ -notmatch '\\wbem\\?$' }) -join ';'
$cim = Check-Profile (Run-Sim $config @("hardware_profile")) "CIM (wmic hidden)"
$env:PATH = $savedPath
Check (($cim | ConvertTo-Json -Depth 5) -eq ($hw | ConvertTo-Json -Depth 5)) "the CIM profile equals the first one"
$uefi = $env:firmware_type -eq "UEFI"
Check ($hw.isUefi -eq $uefi) "isUefi $($hw.isUefi) matches the firmware type $env:firmware_type"

# 2. A collection on its own.
$r = Run-Sim $config @("system_state_collect")
Check $r[0].success "system_state_collect succeeded: $($r[0].stderr)"
$res = $r[0].stdout | ConvertFrom-Json
$m = $res.manifest
Check ($m.hostname -eq [System.Net.Dns]::GetHostName()) "hostname '$($m.hostname)' is the DNS host name"
Check ($m.osVersion -like "Microsoft Windows*") "osVersion '$($m.osVersion)'"
foreach ($a in $m.artifacts) {
  $p = Join-Path $res.stagingDir ($a.path -replace "/", "\")
  Check (Test-Path $p) "artifact $($a.name) at $($a.path) ($($a.sizeBytes) bytes)"
}
foreach ($h in "SYSTEM", "SOFTWARE", "SAM", "SECURITY") {
  Check (@($m.artifacts | Where-Object { $_.name -eq "registry_$h" }).Count -eq 1) "hive $h saved"
}
$utf8 = New-Object System.Text.UTF8Encoding($false, $true)
foreach ($f in "services\services.txt", "drivers\inventory.csv", "tasks\tasks.csv", "features\features.txt") {
  $p = Join-Path $res.stagingDir $f
  if (Test-Path $p) {
    $ok = $true
    try { [void]$utf8.GetString([IO.File]::ReadAllBytes($p)) } catch { $ok = $false }
    Check $ok "$f is valid UTF-8"
  }
}
$acl = Get-Acl $res.stagingDir
$who = @($acl.Access | ForEach-Object { $_.IdentityReference.Translate([Security.Principal.SecurityIdentifier]).Value } | Sort-Object -Unique)
Check $acl.AreAccessRulesProtected "staging folder does not inherit its access list"
Check (($who -join ",") -eq "S-1-5-18,S-1-5-32-544") "staging folder open to System and Administrators only: $($who -join ',')"
Remove-Item -Recurse -Force $res.stagingDir

# 3. A backup with system state, stored where recovery reads it.
$data = Join-Path $work "data"
$storage = Join-Path $work "storage"
New-Item -ItemType Directory -Force $data | Out-Null
Set-Content (Join-Path $data "a.txt") "alpha"
@"
backup_enabled: true
backup_paths: ['$data']
backup_provider: local
backup_local_path: '$storage'
backup_system_state_enabled: true
"@ | Set-Content (Join-Path $config "agent.yaml")
$r = Run-Sim $config @("backup_run", "backup_list")
Check $r[0].success "backup_run succeeded: $($r[0].stderr)"
$job = $r[0].stdout | ConvertFrom-Json
$snaps = @($r[1].stdout | ConvertFrom-Json)
Check ($snaps.Count -eq 1) "backup_list shows exactly one snapshot ($($snaps.Count))"
$stateDir = Join-Path $storage ("snapshots\" + $job.Snapshot.id + "\system-state")
$stored = Get-Content (Join-Path $stateDir "manifest.json") -Raw | ConvertFrom-Json
Check (@($stored.artifacts).Count -gt 0) "stored system-state manifest lists $(@($stored.artifacts).Count) artifacts"
foreach ($a in $stored.artifacts) {
  Check (Test-Path (Join-Path $stateDir ($a.path -replace "/", "\"))) "stored artifact $($a.path)"
}

Remove-Item -Recurse -Force $work
if ($failures -gt 0) { Write-Host "$failures check(s) failed"; exit 1 }
Write-Host "all checks passed"
