// Tool-specific behaviour of the fake tool. A rule naming "handler" hands the
// call to the function registered under that name; the function writes what
// the tool would print into `out` / `err` and returns its exit code.
//
// A file tests/fakes/fake_tool/handler_<name>.cpp registers one with
//   KB_FAKE_TOOL_HANDLER("sqlcmd", RunSqlcmd)
// and is picked up by the build without further edits.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kb::fake_tool {

struct Invocation {
  std::string tool;               // lower-case name without ".exe"
  std::vector<std::string> args;  // UTF-8
  std::string home;               // folder holding rules.json and calls.jsonl
  std::string stdin_data;         // filled when the rule asks for "readStdin"
  std::string cmdline;            // the raw command line (Windows only)
};

using Handler = int (*)(const Invocation& inv, const nlohmann::json& rule, std::string& out, std::string& err);

std::map<std::string, Handler>& Handlers();

struct HandlerRegistration {
  HandlerRegistration(const char* name, Handler fn) { Handlers()[name] = fn; }
};

}  // namespace kb::fake_tool

#define KB_FAKE_TOOL_CONCAT2(a, b) a##b
#define KB_FAKE_TOOL_CONCAT(a, b) KB_FAKE_TOOL_CONCAT2(a, b)
#define KB_FAKE_TOOL_HANDLER(name, fn) \
  static ::kb::fake_tool::HandlerRegistration KB_FAKE_TOOL_CONCAT(kb_fake_tool_handler_, __LINE__)(name, fn)
