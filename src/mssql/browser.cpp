// The SQL Server Browser service: one probe datagram, one reply listing the
// instances it serves.
#include <charconv>
#include <map>

#include "core/net/udp.h"
#include "core/text/strings.h"
#include "mssql/engine.h"

namespace kb::mssql {
namespace {

constexpr char kProbe = 0x02;  // "list every instance"
constexpr unsigned char kReply = 0x05;
constexpr size_t kMaxReply = 3 + 65535;  // type, 16-bit length, data

}  // namespace

Result<std::vector<SQLInstance>> Engine::DiscoverFromBrowser() {
  using std::chrono::seconds;
  auto conn = net::DialUdp(browser_addr_, seconds(2));
  if (!conn) return Fail(Error::Wrap("dial sql browser", conn.error()));
  if (auto e = (*conn)->SetDeadline(seconds(3)); !e.ok()) return Fail(Error::Wrap("set deadline", e));
  if (auto e = (*conn)->Write(std::string_view(&kProbe, 1)); !e.ok()) return Fail(Error::Wrap("write probe", e));
  auto reply = (*conn)->Read(kMaxReply);
  if (!reply) return Fail(Error::Wrap("read response", reply.error()));
  return ParseBrowserResponse(*reply);
}

std::vector<SQLInstance> ParseBrowserResponse(std::string_view reply) {
  std::vector<SQLInstance> out;
  if (reply.size() < 3 || static_cast<unsigned char>(reply[0]) != kReply) return out;
  size_t declared = static_cast<unsigned char>(reply[1]) | static_cast<size_t>(static_cast<unsigned char>(reply[2]))
                                                               << 8;
  std::string_view text = reply.substr(3, declared);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(";;", start);
    if (end == std::string_view::npos) end = text.size();
    auto record = str::TrimSpace(text.substr(start, end - start));
    start = end + 2;
    if (record.empty()) continue;
    auto items = str::Split(record, ';');
    std::map<std::string, std::string> kv;
    for (size_t i = 0; i + 1 < items.size(); i += 2) kv[str::ToLower(items[i])] = items[i + 1];
    SQLInstance inst;
    inst.Name = kv["instancename"];
    if (inst.Name.empty()) continue;
    inst.Version = kv["version"];
    const std::string& tcp = kv["tcp"];
    int port = 0;
    auto [p, ec] = std::from_chars(tcp.data(), tcp.data() + tcp.size(), port);
    if (ec == std::errc() && p == tcp.data() + tcp.size()) inst.Port = port;
    inst.Status = kStatusOnline;
    out.push_back(std::move(inst));
  }
  return out;
}

}  // namespace kb::mssql
