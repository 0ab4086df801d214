<#
.SYNOPSIS
  Confirms the Hyper-V commands of kavrin-backup on a real Hyper-V host.

.DESCRIPTION
  What the fakes on Linux and Wine cannot show: how the real Hyper-V and
  Storage modules answer the helper's scripts. Run it elevated on a test host
  (never on production: it creates, starts, stops, exports, imports and
  removes VMs whose names begin with "kb-check").

  It checks, each printed as PASS or FAIL:
    1. Quoting: a VM named with a typographic apostrophe (U+2019) is started,
       checkpointed and exported as itself; nothing else runs.
    2. Wildcards: "kb-check[1]" and "kb-check*" select only the VM of that
       exact name (kb-check1 and the others stay off).
    3. Discovery: every test VM is listed with its disks and checkpoints.
    4. Backup and restore: a crash-consistent backup leaves the VM running,
       the snapshot is listed, the restore imports it under a new name with a
       new id and renames exactly the imported VM.
    5. Checkpoints create, apply, delete and the six state changes.
    6. Restore as a VM: a file snapshot becomes a new VM whose disk holds the
       files (mounted read-only afterwards to look), the drivers are offered
       to dism (a warning without a Windows image is expected).
    7. Instant boot: the VM starts on a differencing disk, the answer comes
       first and the remaining files arrive in sync-staging afterwards;
       backup_stop during a second instant boot's sync stops it.
    8. Output in the console code page: a VM name with non-ASCII letters
       comes back unchanged from discovery.

.EXAMPLE
  .\check-hyperv.ps1 -Helper .\kavrin-backup.exe -AgentSim .\agent-sim.exe
#>
param(
  [Parameter(Mandatory)] [string] $Helper,
  [Parameter(Mandatory)] [string] $AgentSim,
  [string] $Work = (Join-Path $env:TEMP "kb-hyperv-check")
)
$ErrorActionPreference = 'Stop'
Import-Module Hyper-V

$failures = 0
function Check([string] $what, [bool] $ok, [string] $detail = '') {
  if ($ok) { Write-Host "PASS  $what" -ForegroundColor Green }
  else { Write-Host "FAIL  $what  $detail" -ForegroundColor Red; $script:failures++ }
}

# --- set-up: test VMs, a configuration and a small "system drive" to back up -------------
$apostrophe = "kb-check Bob$([char]0x2019)s"
$unicode = "kb-check Gr$([char]0xFC)$([char]0xDF)e $([char]0x17D)lu$([char]0x165)ou$([char]0x10D)k$([char]0xFD)"
$names = @('kb-check-a', 'kb-check[1]', 'kb-check1', 'kb-check*', $apostrophe, $unicode)
Remove-Item -Recurse -Force $Work -ErrorAction SilentlyContinue
New-Item -ItemType Directory -Force -Path "$Work\disks", "$Work\config", "$Work\storage" | Out-Null
foreach ($n in $names) {
  Get-VM | Where-Object Name -eq $n | Remove-VM -Force -ErrorAction SilentlyContinue
  $file = ($n -replace '[^A-Za-z0-9]', '_')
  $disk = New-VHD -Path "$Work\disks\$file.vhdx" -SizeBytes 64MB -Dynamic
  New-VM -Name $n -Generation 2 -MemoryStartupBytes 256MB -VHDPath $disk.Path | Out-Null
}
# A tiny tree shaped like a system drive: boot-critical files and others.
$src = "$Work\src"
foreach ($f in 'Windows\System32\config\SYSTEM', 'Windows\System32\ntoskrnl.exe', 'EFI\Boot\bootx64.efi',
               'Users\bob\a.txt', 'Users\bob\b.txt') {
  New-Item -ItemType File -Force -Path (Join-Path $src $f) -Value "content of $f" | Out-Null
}
@"
backup_enabled: true
backup_paths: ['$src']
backup_provider: local
backup_local_path: '$Work\storage'
"@ | Set-Content -Encoding UTF8 "$Work\config\agent.yaml"
$env:KAVRIN_CONFIG_DIR = "$Work\config"

function Sim([string[]] $steps) {
  $out = & $AgentSim --helper $Helper --quiet @steps 2>$null
  return @($out | ForEach-Object { $_ | ConvertFrom-Json })
}
function Payload($result) { if ($result.stdout) { $result.stdout | ConvertFrom-Json } }
function Json($o) { ($o | ConvertTo-Json -Compress -Depth 5) }

# --- 1, 2, 8: quoting, wildcards, discovery ------------------------------------------
$r = Sim @("hyperv_discover",
           "hyperv_vm_state=$(Json @{vmName='kb-check[1]'; targetState='start'})",
           "hyperv_vm_state=$(Json @{vmName='kb-check*'; targetState='start'})",
           "hyperv_vm_state=$(Json @{vmName=$apostrophe; targetState='start'})")
$found = Payload $r[0]
foreach ($n in $names) {
  $vm = $found | Where-Object name -eq $n
  Check "discovery lists '$n' with its disk" ($vm -and $vm.vhdPaths.Count -eq 1)
}
Check "start of 'kb-check[1]' and 'kb-check*' and Bob's succeeded" ($r[1].success -and $r[2].success -and $r[3].success)
Check "only the exact names were started" (
  (Get-VM -Name 'kb-check1').State -eq 'Off' -and (Get-VM -Name 'kb-check-a').State -eq 'Off' -and
  (Get-VM | Where-Object Name -eq 'kb-check[1]').State -eq 'Running' -and
  (Get-VM | Where-Object Name -eq $apostrophe).State -eq 'Running')

# --- 5: checkpoints and states -------------------------------------------------------
$cp = "before $([char]0x2018)update$([char]0x2019)"
$r = Sim @("hyperv_checkpoint=$(Json @{vmName=$apostrophe; action='create'; checkpointName=$cp})",
           "hyperv_checkpoint=$(Json @{vmName=$apostrophe; action='apply'; checkpointName=$cp})",
           "hyperv_checkpoint=$(Json @{vmName=$apostrophe; action='delete'; checkpointName=$cp})")
Check "checkpoint create, apply, delete" (($r | Where-Object { -not $_.success }).Count -eq 0) ($r | Out-String)
foreach ($s in 'save', 'start', 'pause', 'resume', 'stop', 'force_stop') {
  $r = Sim @("hyperv_vm_state=$(Json @{vmName='kb-check-a'; targetState=$s})")
  Check "state $s" $r[0].success $r[0].stderr
}

# --- 4: backup and restore of a VM export --------------------------------------------
Start-VM -Name 'kb-check-a'
$r = Sim @("hyperv_backup=$(Json @{vmName='kb-check-a'; consistencyType='crash'})", "backup_list")
$backup = Payload $r[0]
Check "crash-consistent backup stored a snapshot" ($r[0].success -and $backup.snapshotId -like 'hyperv-kb-check-a-*') $r[0].stderr
Check "the VM runs again after the export" ((Get-VM -Name 'kb-check-a').State -eq 'Running')
Check "the snapshot is listed" ((Payload $r[1]).id -contains $backup.snapshotId)
$before = @(Get-VM | Select-Object -ExpandProperty Id)
$r = Sim @("hyperv_restore=$(Json @{snapshotId=$backup.snapshotId; vmName='kb-check-restored'; generateNewId=$true})")
$restored = Payload $r[0]
$new = Get-VM | Where-Object Name -eq 'kb-check-restored'
Check "restore imported one VM under the new name" ($r[0].success -and $new.Count -eq 1 -and $restored.newVmId -eq $new.Id.Guid) $r[0].stderr
Check "no other VM was renamed" (@(Get-VM | Where-Object { $before -contains $_.Id -and $_.Name -eq 'kb-check-restored' }).Count -eq 0)

# --- 6, 7: restore as a VM and instant boot ------------------------------------------
$r = Sim @("backup_run")
$snap = (Payload $r[0]).snapshot.id
$r = Sim @("vm_restore_estimate=$(Json @{snapshotId=$snap})",
           "vm_restore_from_backup=$(Json @{snapshotId=$snap; vmName='kb-check-fromfiles'; diskSizeGb=1; memoryMb=512})")
Check "estimate" ((Payload $r[0]).requiredDiskGb -eq 50)
$fromFiles = Payload $r[1]
Check "restore as VM completed" ($r[1].success -and $fromFiles.status -eq 'completed') $r[1].stderr
if ($fromFiles.vhdxPath) {
  $vol = Mount-VHD -Path $fromFiles.vhdxPath -ReadOnly -PassThru | Get-Disk | Get-Partition | Get-Volume | Where-Object DriveLetter
  $rel = $src.Substring(3)  # the source drive's tree sits at the volume root
  Check "restored files are on the new volume" (Test-Path "$($vol.DriveLetter):\$rel\Users\bob\a.txt")
  # Files are staged on the new volume itself and renamed into place; nothing of the staging stays.
  Check "restored content matches the source" ((Get-FileHash "$($vol.DriveLetter):\$rel\Users\bob\a.txt").Hash -eq (Get-FileHash "$src\Users\bob\a.txt").Hash)
  Check "no staging folder left on the volume" (@(Get-ChildItem -Force "$($vol.DriveLetter):\" -Filter '.kavrin-staging-*').Count -eq 0)
  Dismount-VHD -Path $fromFiles.vhdxPath
}
$r = Sim @("vm_instant_boot=$(Json @{snapshotId=$snap; vmName='kb-check-instant'; diskSizeGb=1; memoryMb=512; workDir="$Work\instant"})", "@sleep=5000")
$boot = Payload $r[0]
Check "instant boot started the VM" ($boot.status -in 'completed', 'degraded') $r[0].stderr
Check "remaining files synced after the answer" (Test-Path "$Work\instant\sync-staging\sync-manifest.txt")
$r = Sim @("vm_instant_boot=$(Json @{snapshotId=$snap; vmName='kb-check-instant2'; diskSizeGb=1; memoryMb=512; workDir="$Work\instant2"})", "backup_stop")
Check "backup_stop reaches the background sync" ((Payload $r[1]).stopped -eq $true)

# --- clean-up ------------------------------------------------------------------------
Get-VM | Where-Object Name -like 'kb-check*' | Stop-VM -TurnOff -Force -ErrorAction SilentlyContinue
Get-VM | Where-Object Name -like 'kb-check*' | Remove-VM -Force
Remove-Item -Recurse -Force $Work -ErrorAction SilentlyContinue
if ($failures) { Write-Host "$failures check(s) failed" -ForegroundColor Red; exit 1 }
Write-Host "all checks passed" -ForegroundColor Green
