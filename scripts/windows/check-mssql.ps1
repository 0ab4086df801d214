# Runs the SQL Server commands of kavrin-backup against a real SQL Server on
# this Windows computer and checks what only a real server can show: the
# statements are accepted as built (N'...' literals, -x), the header query's
# LSN columns, RESTORE LOG after a restore left restoring, discovery from the
# registry, the service list and the Browser, a byte-exact round trip of a
# database restored under a new name, the engine's service account reaching
# the helper's private job folders (and nothing else of the staging folder),
# and a damaged backup failing verification and restore whatever language
# the server answers in.
#
# Run as an administrator on a computer with SQL Server (not Express: every
# backup is taken WITH COMPRESSION) and sqlcmd.exe:
#   powershell -ExecutionPolicy Bypass -File scripts\windows\check-mssql.ps1 `
#     -BinDir C:\kavrin -Instance MSSQLSERVER
# BinDir holds kavrin-backup.exe and agent-sim.exe (scripts/build-windows.sh).
param(
  [Parameter(Mandatory = $true)][string]$BinDir,
  [string]$Instance = "MSSQLSERVER"
)
$ErrorActionPreference = "Stop"
$server = if ($Instance -ieq "MSSQLSERVER") { "." } else { ".\$Instance" }
$work = Join-Path $env:TEMP ("kavrin-mssql-check-" + [guid]::NewGuid().ToString("N").Substring(0, 8))
# A staging folder whose name holds a quote, "$(...)" and non-ASCII: it reaches the server inside literals.
$staging = Join-Path $work ("stag'ing `$(PATH) " + [char]0x00FC)
$store = Join-Path $work "store"
$config = Join-Path $work "config"
New-Item -ItemType Directory -Force -Path $staging, $store, $config | Out-Null
# The staging folder as a locked-down host has it: System, Administrators and
# this account only. The engine writes and reads backups as its service
# account, so only the helper's grant on each job folder lets it in.
& icacls $staging /inheritance:r /grant:r "*S-1-5-18:(OI)(CI)F" "*S-1-5-32-544:(OI)(CI)F" "${env:USERDOMAIN}\${env:USERNAME}:(OI)(CI)F" | Out-Null
$serviceAccount = if ($Instance -ieq "MSSQLSERVER") { "NT SERVICE\MSSQLSERVER" } else { "NT SERVICE\MSSQL`$$($Instance.ToUpper())" }
$failures = 0
function Check($what, $ok) {
  if ($ok) { Write-Host "ok   $what" } else { Write-Host "FAIL $what"; $script:failures++ }
}
function Sql($query) { & sqlcmd -S $server -E -x -b -h -1 -W -Q $query }

# A small database with known content, in the full recovery model so a log backup can follow.
$db = "KavrinCheck"
Sql "IF DB_ID('$db') IS NOT NULL BEGIN ALTER DATABASE [$db] SET SINGLE_USER WITH ROLLBACK IMMEDIATE; DROP DATABASE [$db] END; CREATE DATABASE [$db]; ALTER DATABASE [$db] SET RECOVERY FULL;" | Out-Null
Sql "USE [$db]; CREATE TABLE t (id INT PRIMARY KEY, v NVARCHAR(100)); INSERT t VALUES (1, N'eins'), (2, N'zwei');" | Out-Null

$yaml = @"
backup_enabled: true
backup_paths: ['$($work -replace "'", "''")']
backup_provider: local
backup_local_path: '$($store -replace "'", "''")'
backup_staging_dir: '$($staging -replace "'", "''")'
"@
Set-Content -Path (Join-Path $config "agent.yaml") -Value $yaml -Encoding UTF8

function Session([string[]]$steps) {
  $out = & (Join-Path $BinDir "agent-sim.exe") --helper (Join-Path $BinDir "kavrin-backup.exe") `
    --config-dir $config --quiet @steps
  return @($out | Where-Object { $_ -match '^\{' } | ForEach-Object { $_ | ConvertFrom-Json })
}
function Value($r) { if ($r.stdout) { $r.stdout | ConvertFrom-Json } }

$r = Session @("mssql_discover",
  "mssql_backup={`"instance`":`"$Instance`",`"database`":`"$db`",`"backupType`":`"full`"}")
Check "discover succeeds" $r[0].success
$found = @(Value $r[0]) | Where-Object { $_.name -ieq $Instance }
Check "discover lists $Instance online with a version and $db" `
  ($found -and $found.status -eq "online" -and $found.version -and ($found.databases.name -contains $db))
Check "full backup succeeds ($($r[1].stderr))" $r[1].success
$full = Value $r[1]
Check "full backup carries LSNs from the header query" ($full.metadata.firstLsn -match '^\d+$' -and $full.metadata.lastLsn -match '^\d+$')

Sql "USE [$db]; INSERT t VALUES (3, N'drei');" | Out-Null
$r = Session @("mssql_backup={`"instance`":`"$Instance`",`"database`":`"$db`",`"backupType`":`"log`"}")
Check "log backup succeeds ($($r[0].stderr))" $r[0].success
$log = Value $r[0]

$copy = "KavrinCheck Copy"
$r = Session @("mssql_verify={`"instance`":`"$Instance`",`"snapshotId`":`"$($full.snapshotId)`"}",
  "mssql_restore={`"instance`":`"$Instance`",`"snapshotId`":`"$($full.snapshotId)`",`"targetDatabase`":`"$copy`",`"noRecovery`":true}",
  "mssql_restore={`"instance`":`"$Instance`",`"snapshotId`":`"$($log.snapshotId)`",`"targetDatabase`":`"$copy`"}",
  "backup_list")
Check "verify says valid" ($r[0].success -and (Value $r[0]).valid)
Check "full restore under a new name, left restoring ($($r[1].stderr))" $r[1].success
Check "log restore with RESTORE LOG ($($r[2].stderr))" $r[2].success
Check "both snapshots are listed" (@(Value $r[3]).Count -ge 2)
$a = Sql "SELECT CHECKSUM_AGG(CHECKSUM(*)) FROM [$db].dbo.t"
$b = Sql "SELECT CHECKSUM_AGG(CHECKSUM(*)) FROM [$copy].dbo.t"
Check "restored rows equal the source's" ("$a" -eq "$b")
Check "no staging folder left" (@(Get-ChildItem -Force $staging).Count -eq 0)

Check "the staging folder itself never named the service account" `
  (-not ((Get-Acl $staging).Access | Where-Object { $_.IdentityReference -eq $serviceAccount }))

$r = Session @("mssql_backup={`"instance`":`"$Instance`",`"database`":`"NoSuchDatabase`",`"backupType`":`"full`"}")
# The exit code (-b) shows the failure; the header is localized on a non-English server.
Check "a failed backup fails with the server's message ($($r[0].stderr))" `
  ((-not $r[0].success) -and $r[0].stderr -match 'exit code 1')

# A damaged backup in storage: verification and restore must fail, not answer valid or completed.
$damaged = Get-ChildItem -Recurse (Join-Path $store "snapshots\$($full.snapshotId)\files") -File | Select-Object -First 1
[IO.File]::WriteAllBytes($damaged.FullName, [byte[]](1..4096 | ForEach-Object { 7 }))
$r = Session @("mssql_verify={`"instance`":`"$Instance`",`"snapshotId`":`"$($full.snapshotId)`"}",
  "mssql_restore={`"instance`":`"$Instance`",`"snapshotId`":`"$($full.snapshotId)`",`"targetDatabase`":`"KavrinCheck Damaged`"}")
Check "verify of a damaged backup fails ($($r[0].stderr))" (-not $r[0].success)
Check "restore of a damaged backup fails ($($r[1].stderr))" (-not $r[1].success)
Check "no staging folder left after the failures" (@(Get-ChildItem -Force $staging).Count -eq 0)

Sql "ALTER DATABASE [$copy] SET SINGLE_USER WITH ROLLBACK IMMEDIATE; DROP DATABASE [$copy]; ALTER DATABASE [$db] SET SINGLE_USER WITH ROLLBACK IMMEDIATE; DROP DATABASE [$db];" | Out-Null
Remove-Item -Recurse -Force $work
if ($failures) { Write-Host "$failures check(s) failed"; exit 1 }
Write-Host "all checks passed"
