# What only a real Windows host (NTFS) shows about what a restore keeps. Run
# from PowerShell in the folder holding kavrin-backup.exe and agent-sim.exe:
#   powershell -ExecutionPolicy Bypass -File restore-fidelity.ps1
# 1. Files with the read-only, hidden and system attributes and write times
#    with 100 ns digits come back with the same attributes and the same
#    LastWriteTimeUtc ticks.
# 2. A second restore over the first one (read-only, hidden and system files
#    already in place) completes and replaces them.
# 3. The access list a restored file ends with is printed: restores do not
#    carry access lists, and whether a file moved out of the private staging
#    folder takes the target folder's inherited entries shows only on NTFS.
$ErrorActionPreference = "Stop"
$here = Split-Path -Parent $MyInvocation.MyCommand.Path
$work = Join-Path $env:TEMP ("kb-fidelity-" + [guid]::NewGuid())
New-Item -ItemType Directory -Path "$work\src", "$work\store", "$work\conf", "$work\out" | Out-Null
@"
backup_enabled: true
backup_paths: ['$work\src']
backup_provider: local
backup_local_path: '$work\store'
"@ | Set-Content "$work\conf\agent.yaml"

$cases = @(
  @{ Name = "plain.txt"; Attr = "Archive"; Ticks = 630822816000000000 },              # 2000-01-01
  @{ Name = "readonly.txt"; Attr = "ReadOnly"; Ticks = 638000000001234567 },
  @{ Name = "hidden.txt"; Attr = "Hidden"; Ticks = 637000000009999999 },
  @{ Name = "both.txt"; Attr = "ReadOnly, Hidden"; Ticks = 636000000000000001 },
  @{ Name = "system.txt"; Attr = "System, Hidden"; Ticks = 635000000000000100 }
)
foreach ($c in $cases) {
  $p = "$work\src\$($c.Name)"
  Set-Content $p "content of $($c.Name)"
  (Get-Item $p -Force).LastWriteTimeUtc = [DateTime]::new($c.Ticks, [DateTimeKind]::Utc)
  (Get-Item $p -Force).Attributes = $c.Attr
}

function Sim([string[]]$steps) {
  & "$here\agent-sim.exe" --helper "$here\kavrin-backup.exe" --config-dir "$work\conf" --quiet @steps
}
$run = Sim @("backup_run") | Select-Object -Last 1 | ConvertFrom-Json
$id = ($run.stdout | ConvertFrom-Json).Snapshot.id
if (-not $id) { throw "no snapshot: $run" }

foreach ($round in 1, 2) {
  $r = Sim @("backup_restore={`"snapshotId`":`"$id`",`"targetPath`":`"$($work -replace '\\','\\')\\out`"}") |
    Select-Object -Last 1 | ConvertFrom-Json
  $result = $r.stdout | ConvertFrom-Json
  Write-Output "restore $round`: $($result.status) $($result.warnings)"
  if ($result.status -ne "completed") { throw "restore $round did not complete: $($r.stdout) $($r.stderr)" }
  foreach ($c in $cases) {
    $src = Get-Item "$work\src\$($c.Name)" -Force
    $rel = $src.FullName.Substring(0, 1) + $src.FullName.Substring(2)
    $got = Get-Item (Join-Path "$work\out" $rel) -Force
    if ($got.LastWriteTimeUtc.Ticks -ne $src.LastWriteTimeUtc.Ticks) {
      throw "$($c.Name): time $($got.LastWriteTimeUtc.Ticks), want $($src.LastWriteTimeUtc.Ticks)"
    }
    if ($got.Attributes -ne $src.Attributes) { throw "$($c.Name): attributes $($got.Attributes), want $($src.Attributes)" }
  }
}
(Get-Acl (Get-ChildItem "$work\out" -Recurse -Force -File | Select-Object -First 1).FullName).Access |
  Format-Table IdentityReference, FileSystemRights, IsInherited
Get-ChildItem $work -Recurse -Force | ForEach-Object { $_.Attributes = "Normal" }
Remove-Item $work -Recurse -Force
Write-Output "restore fidelity: all checks passed"
