# Shows on a real Windows host what Wine cannot: the protected access lists
# that settings persistence puts on agent.yaml, secrets.yaml and their folder.
# Run from an elevated PowerShell with the two executables of the Windows build:
#   powershell -ExecutionPolicy Bypass -File vault-acls.ps1 -Helper .\kavrin-backup.exe -Sim .\agent-sim.exe
param(
  [string]$Helper = ".\kavrin-backup.exe",
  [string]$Sim = ".\agent-sim.exe"
)
$ErrorActionPreference = "Stop"
$root = Join-Path $env:TEMP ("kavrin-vault-acls-" + [guid]::NewGuid().ToString("N").Substring(0, 8))
$conf = Join-Path $root "config"
$sample = Join-Path $root "sample"
New-Item -ItemType Directory -Force -Path $conf, $sample | Out-Null
Set-Content -Path (Join-Path $sample "a.txt") -Value "alpha"
@"
backup_enabled: true
backup_paths: ['$sample']
backup_provider: local
backup_local_path: '$(Join-Path $root "storage")'
auth_token: inline-token
"@ | Set-Content -Path (Join-Path $conf "agent.yaml") -Encoding ascii

$env:KAVRIN_CONFIG_DIR = $conf
$payload = '{"vaultPath":' + (ConvertTo-Json (Join-Path $root "vault")) + ',"enabled":true}'
& $Sim --helper $Helper --quiet backup_run "vault_configure=$payload" vault_status "@await=vault-auto-sync-*"
Write-Host "agent-sim exit code: $LASTEXITCODE (1 is expected: the first backup ran before the vault existed)"

$failed = 0
function Check($path, [bool]$protected, [string[]]$want) {
  $acl = Get-Acl -Path $path
  $got = $acl.Access | ForEach-Object { "$($_.IdentityReference)=$($_.FileSystemRights)" } | Sort-Object
  $ok = ($acl.AreAccessRulesProtected -eq $protected)
  foreach ($w in $want) { if (-not ($got | Where-Object { $_ -like $w })) { $ok = $false } }
  if ($got.Count -ne $want.Count) { $ok = $false }
  $verdict = if ($ok) { "PASS" } else { "FAIL"; $script:failed++ }
  Write-Host "$verdict $path protected=$($acl.AreAccessRulesProtected)"
  $got | ForEach-Object { Write-Host "       $_" }
}
Check (Join-Path $conf "agent.yaml") $true @("*SYSTEM=FullControl", "*Administrators=FullControl", "*Users=Read*")
Check (Join-Path $conf "secrets.yaml") $true @("*SYSTEM=FullControl", "*Administrators=FullControl")
Check $conf $true @("*SYSTEM=FullControl", "*Administrators=FullControl", "*Users=*Read*")
if (Select-String -Path (Join-Path $conf "agent.yaml") -Pattern "inline-token" -Quiet) {
  Write-Host "FAIL agent.yaml still holds the credential"; $failed++
}
Remove-Item -Recurse -Force $root
if ($failed -gt 0) { exit 1 }
Write-Host "all access lists as expected"
