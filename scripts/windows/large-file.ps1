# Shows on a real Windows host what Wine cannot: a 5 GiB sparse file on NTFS
# backed up to local storage, copied into the vault, verified and restored
# through the vault byte for byte.
# Run from PowerShell with the two executables of the Windows build (needs about 12 GiB free in %TEMP%):
#   powershell -ExecutionPolicy Bypass -File large-file.ps1 -Helper .\kavrin-backup.exe -Sim .\agent-sim.exe
param(
  [string]$Helper = ".\kavrin-backup.exe",
  [string]$Sim = ".\agent-sim.exe"
)
$ErrorActionPreference = "Stop"
$root = Join-Path $env:TEMP ("kavrin-large-" + [guid]::NewGuid().ToString("N").Substring(0, 8))
$conf = Join-Path $root "config"
$sample = Join-Path $root "sample"
New-Item -ItemType Directory -Force -Path $conf, $sample | Out-Null

# 5 GiB, sparse, with marks at 0, 2^31 - 3, 2^32 and the end.
$big = Join-Path $sample "export.vhdx"
fsutil file createnew $big 0 | Out-Null
fsutil sparse setflag $big | Out-Null
$f = [System.IO.File]::Open($big, "Open", "ReadWrite")
$f.SetLength(5GB)
foreach ($at in @(0, (2GB - 3), 4GB, (5GB - 9))) {
  $f.Position = $at
  $f.Write([System.Text.Encoding]::ASCII.GetBytes("kb-mark@"), 0, 8)
}
$f.Close()
$want = (Get-FileHash -Algorithm SHA256 $big).Hash

@"
backup_enabled: true
backup_paths: ['$sample']
backup_provider: local
backup_local_path: '$(Join-Path $root "storage")'
vault_enabled: true
vault_path: '$(Join-Path $root "vault")'
"@ | Set-Content -Path (Join-Path $conf "agent.yaml") -Encoding ascii

function Run([string[]]$commands) {
  $out = & $Sim --helper $Helper --config-dir $conf --quiet --timeout 3600 @commands
  $out | Where-Object { $_ -like "{*" } | ForEach-Object { $_ | ConvertFrom-Json }
}
$failed = 0
function Check([bool]$ok, [string]$what) {
  $verdict = if ($ok) { "PASS" } else { "FAIL"; $script:failed++ }
  Write-Host "$verdict $what"
}

$run = Run @("backup_run", "@await=vault-auto-sync-*")
$snap = ($run[0].stdout | ConvertFrom-Json).Snapshot.id
Check ($null -ne $snap) "backup_run completed: snapshot $snap"
Check ($run[-1].success) "vault sync of the snapshot succeeded"

# With the vault configured, verify and restore read through it.
$target = Join-Path $root "restored"
$checks = Run @("backup_verify={`"snapshotId`":`"$snap`"}",
  "backup_restore={`"snapshotId`":`"$snap`",`"targetPath`":$(ConvertTo-Json $target)}")
Check (($checks[0].stdout | ConvertFrom-Json).status -eq "completed") "backup_verify completed"
Check (($checks[1].stdout | ConvertFrom-Json).status -eq "completed") "backup_restore completed"
$restored = Get-ChildItem -Recurse -File $target | Where-Object { $_.Name -eq "export.vhdx" } | Select-Object -First 1
Check ($null -ne $restored -and (Get-FileHash -Algorithm SHA256 $restored.FullName).Hash -eq $want) "restored file matches the source"

Remove-Item -Recurse -Force $root
if ($failed -gt 0) { exit 1 }
Write-Host "a 5 GiB file round-trips through local storage and the vault"
