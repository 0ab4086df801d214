# What only a real Windows host (NTFS, Defender scanning new files) shows about
# restore and verification speed: parallel restores of many small files, the
# staged copies renamed out of the private staging folder, and verification
# reading objects without writing them. Run from PowerShell in the folder
# holding kavrin-backup.exe and agent-sim.exe:
#   powershell -ExecutionPolicy Bypass -File restore-speed.ps1 [-Files 20000]
# Prints wall times of the backup, the restore, a second restore over the
# first (every file replaced), the verification and the test restore next to
# Expand-Archive of the same tree, and checks the restored tree byte for byte.
param([int]$Files = 20000)
$ErrorActionPreference = "Stop"
$here = Split-Path -Parent $MyInvocation.MyCommand.Path
$work = Join-Path $env:TEMP ("kb-speed-" + [guid]::NewGuid())
New-Item -ItemType Directory -Path "$work\src", "$work\store", "$work\conf", "$work\out" | Out-Null
@"
backup_enabled: true
backup_paths: ['$work\src']
backup_provider: local
backup_local_path: '$work\store'
"@ | Set-Content "$work\conf\agent.yaml"

$rng = [Random]::new(1)
for ($i = 0; $i -lt $Files; $i++) {
  $dir = "$work\src\d$($i % 97)\e$($i % 13)"
  if (-not (Test-Path $dir)) { New-Item -ItemType Directory -Path $dir | Out-Null }
  $bytes = New-Object byte[] ($rng.Next(100, 8000))
  for ($j = 0; $j -lt $bytes.Length; $j += 7) { $bytes[$j] = [byte]($rng.Next(0, 64) + 32) }
  [IO.File]::WriteAllBytes("$dir\f$i.txt", $bytes)
}

function Sim([string[]]$steps) {
  & "$here\agent-sim.exe" --helper "$here\kavrin-backup.exe" --config-dir "$work\conf" --quiet @steps |
    Select-Object -Last 1 | ConvertFrom-Json
}
function Timed([string]$what, [scriptblock]$block) {
  $t = Measure-Command { $script:last = & $block }
  Write-Output ("{0,-22} {1,8:N2} s" -f $what, $t.TotalSeconds)
  return $script:last
}

$run = Timed "backup" { Sim @("backup_run") }
$id = ($run.stdout | ConvertFrom-Json).Snapshot.id
if (-not $id) { throw "no snapshot: $($run.stderr)" }
$target = ($work -replace '\\', '\\') + '\\out'
foreach ($round in "restore", "restore over it") {
  $r = Timed $round { Sim @("backup_restore={`"snapshotId`":`"$id`",`"targetPath`":`"$target`"}") }
  if (($r.stdout | ConvertFrom-Json).status -ne "completed") { throw "$round did not complete: $($r.stdout) $($r.stderr)" }
}
$v = Timed "verify" { Sim @("backup_verify={`"snapshotId`":`"$id`"}") }
if (($v.stdout | ConvertFrom-Json).status -ne "passed") { throw "verify: $($v.stdout)" }
$t = Timed "test restore" { Sim @("backup_test_restore={`"snapshotId`":`"$id`"}") }
if (($t.stdout | ConvertFrom-Json).status -ne "passed") { throw "test restore: $($t.stdout)" }

Compress-Archive -Path "$work\src\*" -DestinationPath "$work\tree.zip"
Timed "Expand-Archive (peer)" { Expand-Archive "$work\tree.zip" -DestinationPath "$work\unzipped" } | Out-Null

$rel = "$work\src".Substring(0, 1) + "$work\src".Substring(2)
$restored = Join-Path "$work\out" $rel
$diff = 0
Get-ChildItem "$work\src" -Recurse -File | ForEach-Object {
  $other = $_.FullName.Replace("$work\src", $restored)
  if ((Get-FileHash $_.FullName).Hash -ne (Get-FileHash $other).Hash) { $diff++ }
}
Remove-Item $work -Recurse -Force
if ($diff) { throw "$diff restored files differ" }
Write-Output "restore speed: restored tree identical ($Files files)"
