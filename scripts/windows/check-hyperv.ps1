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
    2. Exact names: "kb-check[1]" and "kb-check*" select only the VM of that
       exact name (kb-check1 and the others stay off), a name in other letter
       case selects nothing, a checkpoint named with [ ] * is applied and
       deleted, and a restored VM is connected to the switch "kb-check[sw]"
       (not its look-alike "kb-checks").
    3. Discovery: every test VM is listed with its disks and checkpoints.
    4. Backup and restore: a crash-consistent backup leaves the VM running,
       the snapshot is listed, the restore imports it under a new name with a
       new id and renames exactly the imported VM.
    5. Checkpoints create, apply, delete and the six state changes.
    6. Restore as a VM: a file snapshot becomes a generation 2 VM whose disk
       lies in the host's default virtual hard disk folder and is laid out for
       UEFI (EFI system partition FAT32, reserved partition, NTFS) and holds
       the files (mounted read-only afterwards to look); the drivers are
       offered to dism (a warning without a Windows image is expected).
    7. Instant boot: the VM starts on a differencing disk in the host's
       default disk folder, the answer comes first and the remaining files
       arrive in sync-staging afterwards; backup_stop during a second instant
       boot's sync stops it.
    8. Output in the console code page: a VM name with non-ASCII letters
       comes back unchanged from discovery.
    9. Booting (only with -WindowsVhdx, a VHDX holding an installed Windows
       that boots in a generation 2 VM, such as a generalised test image):
       its Windows volume is backed up, restored as a VM, the VM is started
       and its heartbeat must turn OK within -BootTimeoutSec. The same
       snapshot is instant-booted and its heartbeat reported for information:
       instant boot puts only the boot-critical files on the VM's disk.

.EXAMPLE
  .\check-hyperv.ps1 -Helper .\kavrin-backup.exe -AgentSim .\agent-sim.exe
  .\check-hyperv.ps1 -Helper .\kavrin-backup.exe -AgentSim .\agent-sim.exe -WindowsVhdx D:\images\ws2022.vhdx
#>
param(
  [Parameter(Mandatory)] [string] $Helper,
  [Parameter(Mandatory)] [string] $AgentSim,
  [string] $Work = (Join-Path $env:TEMP "kb-hyperv-check"),
  [string] $WindowsVhdx = '',
  [int] $BootTimeoutSec = 600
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
$switches = @('kb-check[sw]', 'kb-checks')
foreach ($n in $switches) {
  Get-VMSwitch | Where-Object Name -eq $n | Remove-VMSwitch -Force -ErrorAction SilentlyContinue
  New-VMSwitch -Name $n -SwitchType Private | Out-Null
}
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

function Sim([string[]] $steps, [int] $timeoutSec = 0) {
  $wait = if ($timeoutSec) { @('--timeout', "$timeoutSec") } else { @() }
  $out = & $AgentSim --helper $Helper --quiet @wait @steps 2>$null
  return @($out | ForEach-Object { $_ | ConvertFrom-Json })
}
function Payload($result) { if ($result.stdout) { $result.stdout | ConvertFrom-Json } }
function Json($o) { ($o | ConvertTo-Json -Compress -Depth 5) }
$hostDisks = (Get-VMHost).VirtualHardDiskPath
$madeDisks = @()  # folders the helper made in the host's disk folder, removed at the end
function Under([string] $path, [string] $folder) {
  $path -and $path.StartsWith($folder.TrimEnd('\') + '\', [StringComparison]::OrdinalIgnoreCase)
}
# The partitions of a disk in order, as "ESP:FAT32", "MSR:", "Basic:NTFS".
function Layout([string] $vhdx) {
  $types = @{ '{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}' = 'ESP'; '{e3c9e316-0b5c-4db8-817d-f92df00215ae}' = 'MSR';
              '{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}' = 'Basic' }
  $disk = Mount-VHD -Path $vhdx -ReadOnly -PassThru | Get-Disk
  try {
    @(Get-Partition -DiskNumber $disk.Number | Sort-Object PartitionNumber | ForEach-Object {
      $fs = ($_ | Get-Volume -ErrorAction SilentlyContinue).FileSystem
      "$($types[$_.GptType]):$fs"
    }) -join ' '
  } finally { Dismount-VHD -Path $vhdx }
}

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
$r = Sim @("hyperv_vm_state=$(Json @{vmName='KB-CHECK-A'; targetState='start'})")
Check "a name in other letter case selects nothing" (-not $r[0].success -and $r[0].stderr -like '*no VM is named*') $r[0].stderr

# --- 5: checkpoints and states -------------------------------------------------------
$cp = "before [1]* $([char]0x2018)update$([char]0x2019)"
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
           "vm_restore_from_backup=$(Json @{snapshotId=$snap; vmName='kb-check-fromfiles'; diskSizeGb=1; memoryMb=512; switchName='kb-check[sw]'})")
Check "estimate" ((Payload $r[0]).requiredDiskGb -eq 50)
$fromFiles = Payload $r[1]
Check "restore as VM completed" ($r[1].success -and $fromFiles.status -eq 'completed') $r[1].stderr
Check "a generation 2 VM was made and reported" ($fromFiles.generation -eq 2 -and
  (Get-VM | Where-Object Name -eq 'kb-check-fromfiles').Generation -eq 2)
Check "connected to the switch of that exact name" (
  (Get-VM | Where-Object Name -eq 'kb-check-fromfiles' | Get-VMNetworkAdapter).SwitchName -eq 'kb-check[sw]')
Check "the disk lies in the host's disk folder, not in TEMP" ((Under $fromFiles.vhdxPath $hostDisks) -and
  -not (Under $fromFiles.vhdxPath $env:TEMP)) $fromFiles.vhdxPath
if ($fromFiles.vhdxPath) { $madeDisks += Split-Path $fromFiles.vhdxPath }
if ($fromFiles.vhdxPath) {
  $layout = Layout $fromFiles.vhdxPath
  Check "the disk is laid out for UEFI" ($layout -eq 'ESP:FAT32 MSR: Basic:NTFS') $layout
  $vol = Mount-VHD -Path $fromFiles.vhdxPath -ReadOnly -PassThru | Get-Disk | Get-Partition | Get-Volume | Where-Object DriveLetter
  $rel = $src.Substring(3)  # the source drive's tree sits at the volume root
  Check "restored files are on the new volume" (Test-Path "$($vol.DriveLetter):\$rel\Users\bob\a.txt")
  # Files are staged on the new volume itself and renamed into place; nothing of the staging stays.
  Check "restored content matches the source" ((Get-FileHash "$($vol.DriveLetter):\$rel\Users\bob\a.txt").Hash -eq (Get-FileHash "$src\Users\bob\a.txt").Hash)
  Check "no staging folder left on the volume" (@(Get-ChildItem -Force "$($vol.DriveLetter):\" -Filter '.kavrin-staging-*').Count -eq 0)
  Dismount-VHD -Path $fromFiles.vhdxPath
}
$r = Sim @("vm_instant_boot=$(Json @{snapshotId=$snap; vmName='kb-check-instant'; diskSizeGb=1; memoryMb=512})", "@sleep=5000")
$boot = Payload $r[0]
Check "instant boot started the VM" ($boot.status -in 'completed', 'degraded') $r[0].stderr
Check "a generation 2 VM was made and reported" ($boot.generation -eq 2)
Check "the disks lie in the host's disk folder, not in TEMP" ((Under $boot.baseVhdxPath $hostDisks) -and
  -not (Under $boot.baseVhdxPath $env:TEMP)) $boot.baseVhdxPath
if ($boot.workDir) { $madeDisks += $boot.workDir }
Check "remaining files synced after the answer" (Test-Path "$($boot.workDir)\sync-staging\sync-manifest.txt")
$r = Sim @("vm_instant_boot=$(Json @{snapshotId=$snap; vmName='kb-check-instant2'; diskSizeGb=1; memoryMb=512; workDir="$Work\instant2"})", "backup_stop")
Check "backup_stop reaches the background sync" ((Payload $r[1]).stopped -eq $true)

# --- 9: a restored Windows boots -------------------------------------------------------
if ($WindowsVhdx) {
  # Back up the image's Windows volume as a file snapshot, as the agent would back up a computer.
  $image = Mount-VHD -Path $WindowsVhdx -ReadOnly -PassThru | Get-Disk
  $vol = Get-Partition -DiskNumber $image.Number | Get-Volume |
    Where-Object { $_.DriveLetter -and (Test-Path "$($_.DriveLetter):\Windows\System32\ntoskrnl.exe") } |
    Select-Object -First 1
  New-Item -ItemType Directory -Force -Path "$Work\config-boot" | Out-Null
  @"
backup_enabled: true
backup_paths: ['$($vol.DriveLetter):\']
backup_provider: local
backup_local_path: '$Work\storage'
"@ | Set-Content -Encoding UTF8 "$Work\config-boot\agent.yaml"
  $env:KAVRIN_CONFIG_DIR = "$Work\config-boot"
  $r = Sim @("backup_run") 7200
  Dismount-VHD -Path $WindowsVhdx
  $env:KAVRIN_CONFIG_DIR = "$Work\config"
  $winSnap = (Payload $r[0]).snapshot.id
  Check "the Windows image was backed up" ($r[0].success -and $winSnap) $r[0].stderr
  $diskGb = [math]::Ceiling(($vol.Size - $vol.SizeRemaining) / 1GB) + 10

  # Restored as a VM, started: the guest's heartbeat must turn OK.
  $r = Sim @("vm_restore_from_backup=$(Json @{snapshotId=$winSnap; vmName='kb-check-boots'; diskSizeGb=$diskGb; memoryMb=2048; cpuCount=2})") 7200
  $restoredWin = Payload $r[0]
  if ($restoredWin.vhdxPath) { $madeDisks += Split-Path $restoredWin.vhdxPath }
  Check "the Windows image was restored as a VM" ($r[0].success -and $restoredWin.status -eq 'completed') $r[0].stderr
  Check "boot files were written" (-not ($restoredWin.warnings -match 'boot config failed')) ($restoredWin.warnings -join '; ')
  function WaitHeartbeat([string] $id, [int] $seconds) {
    # The VM's Heartbeat property reads the same on hosts in every language.
    $deadline = (Get-Date).AddSeconds($seconds)
    do {
      Start-Sleep -Seconds 5
      $hb = "$((Get-VM -Id $id).Heartbeat)"
    } until ($hb -like 'Ok*' -or (Get-Date) -gt $deadline)
    return $hb
  }
  if ($restoredWin.newVmId) {
    Get-VM -Id $restoredWin.newVmId | Start-VM
    $hb = WaitHeartbeat $restoredWin.newVmId $BootTimeoutSec
    Check "the restored VM boots: heartbeat OK within $BootTimeoutSec s" ($hb -like 'Ok*') "heartbeat: $hb"
    Get-VM -Id $restoredWin.newVmId | Stop-VM -TurnOff -Force
  }

  # Instant boot of the same snapshot: reported, not judged.
  $r = Sim @("vm_instant_boot=$(Json @{snapshotId=$winSnap; vmName='kb-check-boots-instant'; diskSizeGb=$diskGb; memoryMb=2048; cpuCount=2})", "@sleep=3000", "backup_stop") 1800
  $instantWin = Payload $r[0]
  if ($instantWin.workDir) { $madeDisks += $instantWin.workDir }
  if ($instantWin.newVmId) {
    $hb = WaitHeartbeat $instantWin.newVmId ([math]::Min(120, $BootTimeoutSec))
    Write-Host "INFO  instant-booted Windows VM: status $($instantWin.status), heartbeat $hb"
  } else {
    Write-Host "INFO  instant boot of the Windows image: $($r[0].stderr) $($instantWin.error)"
  }
}

# --- clean-up ------------------------------------------------------------------------
Get-VM | Where-Object Name -like 'kb-check*' | Stop-VM -TurnOff -Force -ErrorAction SilentlyContinue
Get-VM | Where-Object Name -like 'kb-check*' | Remove-VM -Force
foreach ($n in $switches) { Get-VMSwitch | Where-Object Name -eq $n | Remove-VMSwitch -Force }
foreach ($d in $madeDisks) { Remove-Item -Recurse -Force $d -ErrorAction SilentlyContinue }
Remove-Item -Recurse -Force $Work -ErrorAction SilentlyContinue
if ($failures) { Write-Host "$failures check(s) failed" -ForegroundColor Red; exit 1 }
Write-Host "all checks passed" -ForegroundColor Green
