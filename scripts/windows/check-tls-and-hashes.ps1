# Shows on a real Windows host what Wine cannot: how the Schannel build of the
# HTTP client reports TLS failures and whether the retry policy repeats them
# (as the Linux build does: a handshake that breaks down is a connection fault
# and is tried 3 times; a certificate that does not verify is refused at once),
# and that the CNG hashes behind S3 signing and the multipart ETag (SHA-256,
# MD5, SHA-1) give the known answers.
#
# Everything stays on 127.0.0.1: a TLS peer served by this script with a
# certificate made for the run (in the current user's store, removed at the
# end), reached by the real helper through agent-sim as an S3 endpoint.
#
#   powershell -ExecutionPolicy Bypass -File scripts\windows\check-tls-and-hashes.ps1 `
#       -Helper build-windows\src\app\kavrin-backup.exe -Sim build-windows\tools\agent-sim\agent-sim.exe `
#       -CoreTest build-windows\src\core\kb_core_test.exe
param(
  [string]$Helper = ".\kavrin-backup.exe",
  [string]$Sim = ".\agent-sim.exe",
  [string]$CoreTest = ".\kb_core_test.exe"
)
$ErrorActionPreference = "Stop"
$failed = 0
function Verdict([bool]$ok, [string]$what) {
  if ($ok) { Write-Host "PASS $what" } else { Write-Host "FAIL $what"; $script:failed++ }
}

# 1. Known answers from CNG (the same test executable CI runs under Wine).
& $CoreTest --gtest_brief=1 "--gtest_filter=Crypto.Sha256KnownAnswers:Crypto.Md5KnownAnswers:Crypto.Sha1KnownAnswers:Crypto.HmacSha256KnownAnswers"
Verdict ($LASTEXITCODE -eq 0) "CNG SHA-256, MD5, SHA-1 and HMAC-SHA-256 known answers"

# 2. TLS failures through the real helper.
$root = Join-Path $env:TEMP ("kavrin-tls-" + [guid]::NewGuid().ToString("N").Substring(0, 8))
$conf = Join-Path $root "config"
New-Item -ItemType Directory -Force -Path $conf | Out-Null
@"
backup_enabled: true
backup_paths: ['$root']
backup_provider: s3
backup_s3_bucket: tls-check
backup_s3_region: us-east-1
backup_s3_access_key: AKIDTLSCHECK
backup_s3_secret_key: not-a-secret
"@ | Set-Content -Path (Join-Path $conf "agent.yaml") -Encoding ascii
$env:AWS_EC2_METADATA_DISABLED = "true"
$env:KAVRIN_HTTP_RETRY_BASE_MS = "50"  # short back-off: the attempts are what counts here
$cert = New-SelfSignedCertificate -DnsName "127.0.0.1" -CertStoreLocation "Cert:\CurrentUser\My" `
  -NotAfter (Get-Date).AddHours(1) -KeyAlgorithm RSA -KeyLength 2048

# A loopback peer on a thread of its own: "untrusted" completes the server
# side of a TLS handshake with the certificate above (which no client
# trusts), "plain" answers the handshake with plain HTTP, "hangup" closes
# each connection at once.
function Start-Peer([string]$mode) {
  $listener = [System.Net.Sockets.TcpListener]::new([System.Net.IPAddress]::Loopback, 0)
  $listener.Start()
  $state = [hashtable]::Synchronized(@{ connections = 0 })
  $ps = [powershell]::Create()
  [void]$ps.AddScript({
      param($listener, $mode, $cert, $state)
      while ($true) {
        try { $client = $listener.AcceptTcpClient() } catch { return }
        $state.connections++
        try {
          $stream = $client.GetStream()
          if ($mode -eq "untrusted") {
            $ssl = [System.Net.Security.SslStream]::new($stream, $false)
            $ssl.AuthenticateAsServer($cert, $false, [System.Security.Authentication.SslProtocols]::Tls12, $false)
          } elseif ($mode -eq "plain") {
            $buf = New-Object byte[] 4096
            [void]$stream.Read($buf, 0, $buf.Length)
            $answer = [Text.Encoding]::ASCII.GetBytes("HTTP/1.1 400 Bad Request`r`nContent-Length: 0`r`nConnection: close`r`n`r`n")
            $stream.Write($answer, 0, $answer.Length)
          }
        } catch {}
        $client.Close()
      }
    }).AddArgument($listener).AddArgument($mode).AddArgument($cert).AddArgument($state)
  $handle = $ps.BeginInvoke()
  return @{ listener = $listener; ps = $ps; handle = $handle; state = $state; port = $listener.LocalEndpoint.Port }
}
function Stop-Peer($peer) {
  $peer.listener.Stop()
  [void]$peer.ps.EndInvoke($peer.handle)
  $peer.ps.Dispose()
}

# What the Linux build does with each (src/core/http_retry_test.cpp, TlsFaults;
# through the helper: "SSL certificate problem: self-signed certificate" after
# 1 connection, "wrong version number (after 3 attempts)" and
# "SSL_ERROR_SYSCALL ... (after 3 attempts)" after 3).
$cases = @(
  @{ mode = "untrusted"; retried = $false; reason = "certificate|trust|SEC_E_" },
  @{ mode = "plain"; retried = $true; reason = "SSL|TLS|schannel|SEC_E_" },
  @{ mode = "hangup"; retried = $true; reason = "SSL|TLS|schannel|SEC_E_|connection|reset|closed" }
)
foreach ($c in $cases) {
  $peer = Start-Peer $c.mode
  $env:AWS_ENDPOINT_URL_S3 = "https://127.0.0.1:$($peer.port)"
  # Windows PowerShell turns a native tool's standard error into errors: keep it in a file.
  $ErrorActionPreference = "Continue"
  $out = & $Sim --helper $Helper --config-dir $conf --quiet backup_list 2> (Join-Path $root "agent-sim.err")
  $ErrorActionPreference = "Stop"
  Stop-Peer $peer
  $line = $out | Where-Object { $_.StartsWith("{") } | Select-Object -First 1
  $result = if ($line) { $line | ConvertFrom-Json } else { $null }
  $err = if ($result) { [string]$result.stderr } else { "" }
  $wantAttempts = if ($c.retried) { 3 } else { 1 }
  Write-Host ("{0,-10} connections {1}  error: {2}" -f $c.mode, $peer.state.connections, $err)
  Verdict ($result -and -not $result.success) "$($c.mode): backup_list fails"
  Verdict ($err -match $c.reason) "$($c.mode): the error names the TLS reason"
  Verdict ($err.EndsWith("(after 3 attempts)") -eq $c.retried) "$($c.mode): retried = $($c.retried)"
  Verdict ($peer.state.connections -eq $wantAttempts) "$($c.mode): $wantAttempts connection(s)"
}

Remove-Item -Path ("Cert:\CurrentUser\My\" + $cert.Thumbprint)
Remove-Item -Recurse -Force $root
if ($failed -gt 0) { Write-Host "$failed check(s) failed"; exit 1 }
Write-Host "TLS failures and hashes as on Linux"
