# Shows on a real Windows host what the recovery's system-state step does with
# the built-in tools, which neither Linux nor Wine can show: each artifact is
# collected the way the backup collects it and imported back the way the
# recovery imports it. Run it elevated, on a disposable virtual machine only:
# the imports rewrite the boot store, the firewall policy and registry hives.
#
#   powershell -ExecutionPolicy Bypass -File scripts\windows\check-bmr-tools.ps1 [-Helper path\kavrin-backup.exe]
#       [-Server https://mgmt.example/ -Token TOKEN] [-E2ETest build-windows\tests\e2e\kb_bmr_e2e_test.exe]
#
# With -Server and -Token it also runs the whole recovery against that server
# (the token given through KAVRIN_BMR_TOKEN and then --token-stdin, never on
# the command line; an http server off this machine needs --allow-insecure-http);
# run it from a recovery environment (WinPE) to see the rebuild as an operator
# does, and press Ctrl+C during a second run to see it cancelled, exit 1 and
# reported to the server as "operation cancelled: context canceled". With -E2ETest it runs the end-to-end recovery test of the Windows
# build (fake server on loopback, fake tools first on PATH) on this host.
param([string]$Helper = "", [string]$Server = "", [string]$Token = "", [string]$E2ETest = "")
$ErrorActionPreference = "Continue"
$stage = Join-Path $env:TEMP ("bmr-check-" + [guid]::NewGuid().ToString("N"))
New-Item -ItemType Directory -Path $stage | Out-Null

function Step($name, $exe, [string[]]$argv) {
  $out = & $exe @argv 2>&1 | Out-String
  "{0,-28} exit {1,-4} {2}" -f $name, $LASTEXITCODE, ($out.Trim() -split "`n" | Select-Object -First 1)
}

# Collected as the backup does, then imported as the recovery does.
Step "reg save SOFTWARE" reg @("save", "HKLM\SOFTWARE", "$stage\SOFTWARE", "/y")
Step "reg restore SOFTWARE" reg @("restore", "HKLM\SOFTWARE", "$stage\SOFTWARE")  # a loaded hive: expected to be refused
Step "bcdedit export" bcdedit @("/export", "$stage\bcd_export")
Step "bcdedit import" bcdedit @("/import", "$stage\bcd_export")
Step "netsh export" netsh @("advfirewall", "export", "$stage\rules.wfw")
Step "netsh import" netsh @("advfirewall", "import", "$stage\rules.wfw")
New-Item -ItemType Directory -Path "$stage\certs" | Out-Null
Step "certutil backupDB" certutil @("-backupDB", "$stage\certs")  # only on a certificate authority
Step "certutil restoreDB" certutil @("-restoreDB", "$stage\certs")
New-Item -ItemType Directory -Path "$stage\drivers" | Out-Null
# A real, signed package one level down, where the recovery counts packages:
# an inbox driver from the driver store (adding it again changes nothing).
$pkg = Get-ChildItem "$env:WINDIR\System32\DriverStore\FileRepository" -Directory -Filter "usbstor.inf_*" |
  Select-Object -First 1
if ($pkg) { Copy-Item -Recurse $pkg.FullName "$stage\drivers\$($pkg.Name)" }
Step "pnputil add-driver" pnputil @("/add-driver", "$stage\drivers\*.inf", "/install", "/subdirs")
"recovery environment: " + $(if ($env:SystemDrive -eq "X:") { "yes (WinPE)" } else { "no" })

if ($Helper -and $Server -and $Token) {
  # The token through the environment (removed from it once read): the process
  # list, which every local user can read, must not show it. Then through
  # standard input, the other preferred form.
  $env:KAVRIN_BMR_TOKEN = $Token
  $p = Start-Process -FilePath $Helper -ArgumentList @("bmr-recover", "--server", $Server) -NoNewWindow -PassThru
  Start-Sleep -Seconds 2
  $cmd = (Get-CimInstance Win32_Process -Filter "ProcessId=$($p.Id)").CommandLine
  "process list shows the token: " + $(if ($cmd) { $cmd.Contains($Token) } else { "(run already ended)" })
  $p.WaitForExit()
  Remove-Item Env:KAVRIN_BMR_TOKEN
  "bmr-recover (KAVRIN_BMR_TOKEN) exit $($p.ExitCode)"
  $Token | & $Helper bmr-recover --token-stdin --server $Server
  "bmr-recover (--token-stdin) exit $LASTEXITCODE"
  # A storage target that trickles (a slow link): Ctrl+C during this run must
  # end it within seconds, exit 1 and report "operation cancelled: context canceled".
}
if ($E2ETest) {
  & $E2ETest --gtest_brief=1
  "kb_bmr_e2e_test exit $LASTEXITCODE"
}
Remove-Item -Recurse -Force $stage
