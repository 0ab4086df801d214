// The fake service control tool: "sc query type= service state= all" lists
// the rule's services, "sc query <name>" shows one, as the real tool prints
// them. Rule key "services": {"<service name>": "RUNNING" | "STOPPED" | ...}.
#include "handlers.h"

namespace kb::fake_tool {
namespace {

using nlohmann::json;

std::string Block(const std::string& name, const std::string& state) {
  int code = state == "RUNNING" ? 4 : state == "STOPPED" ? 1 : 2;
  return "\r\nSERVICE_NAME: " + name + "\r\nDISPLAY_NAME: " + name +
         "\r\n        TYPE               : 10  WIN32_OWN_PROCESS\r\n        STATE              : " +
         std::to_string(code) + "  " + state + "\r\n        WIN32_EXIT_CODE    : 0  (0x0)\r\n";
}

int RunSc(const Invocation& inv, const json& rule, std::string& out, std::string& err) {
  json services = rule.value("services", json::object());
  const auto& a = inv.args;
  if (a == std::vector<std::string>{"query", "type=", "service", "state=", "all"}) {
    for (const auto& [name, state] : services.items()) out += Block(name, state.get<std::string>());
    return 0;
  }
  if (a.size() == 2 && a[0] == "query") {
    if (services.contains(a[1])) {
      out = Block(a[1], services[a[1]].get<std::string>());
      return 0;
    }
    out =
        "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\nThe specified service does not exist as an "
        "installed service.\r\n";
    return 1060;
  }
  err = "fake sc: unexpected arguments\r\n";
  return 1;
}

KB_FAKE_TOOL_HANDLER("sc", RunSc);

}  // namespace
}  // namespace kb::fake_tool
