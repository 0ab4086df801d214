# Shows on a real Windows host (elevated PowerShell, NTFS system drive) what
# Wine cannot: the helper takes a shadow copy, reads the files through it,
# and lets it go when the job ends.
#
#   powershell -ExecutionPolicy Bypass -File check-vss.ps1 -Dist <folder with kavrin-backup.exe and agent-sim.exe>
param([Parameter(Mandatory = $true)][string]$Dist)
$ErrorActionPreference = 'Stop'

$work = Join-Path $env:TEMP ("kavrin-vss-" + [guid]::NewGuid().ToString('N'))
$sample = Join-Path $work 'sample'
$storage = Join-Path $work 'storage'
$conf = Join-Path $work 'config'
New-Item -ItemType Directory -Force $sample, $storage, $conf | Out-Null
Set-Content -Path (Join-Path $sample 'a.txt') -Value 'written before the shadow copy'
# A file held open without sharing: only a shadow copy can read it.
$locked = [System.IO.File]::Open((Join-Path $sample 'locked.txt'), 'Create', 'ReadWrite', 'None')
$locked.Write([byte[]](1..64), 0, 64)
$locked.Flush()
Set-Content -Path (Join-Path $conf 'agent.yaml') -Value @"
backup_enabled: true
backup_vss_enabled: true
backup_paths: ['$sample']
backup_provider: local
backup_local_path: '$storage'
"@

$before = @(Get-CimInstance Win32_ShadowCopy).Count
$sim = Join-Path $Dist 'agent-sim.exe'
$helper = Join-Path $Dist 'kavrin-backup.exe'
$out = & $sim --helper $helper --config-dir $conf --quiet vss_status vss_writer_list backup_run
$locked.Close()
$failed = 0
function Check($ok, $what) {
  if ($ok) { Write-Host "ok   $what" } else { Write-Host "FAIL $what"; $script:failed++ }
}

$results = $out | ForEach-Object { $_ | ConvertFrom-Json }
$status = $results[0].stdout | ConvertFrom-Json
Check ($results[0].success -and $status.count -gt 0) "vss_status lists writers (count $($status.count))"
Check ($results[1].success) "vss_writer_list answers"
$job = $results[2].stdout | ConvertFrom-Json
Check ($results[2].success -and $job.Status -eq 'completed') "backup_run completed"
Check ($job.VSSMetadata -and $job.VSSMetadata.shadowCopyId -match '^[0-9a-f]{8}-') "the job used a shadow copy ($($job.VSSMetadata.shadowCopyId))"
$exposed = $job.VSSMetadata.exposedPaths.PSObject.Properties | Select-Object -First 1
Check ($exposed -and $exposed.Value -like '\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy*') "exposed path $($exposed.Name) -> $($exposed.Value)"
Check ($job.FilesBackedUp -eq 2) "the file held open without sharing was read through the shadow copy"
$paths = $job.Snapshot.files | ForEach-Object { $_.sourcePath }
Check (-not ($paths -like '\\?\GLOBALROOT*')) "manifest records live paths"
Check (@(Get-CimInstance Win32_ShadowCopy).Count -eq $before) "no shadow copy left behind after the job"

Remove-Item -Recurse -Force $work
if ($failed -gt 0) { Write-Host "$failed check(s) failed"; exit 1 }
Write-Host 'all shadow-copy checks passed'
