/*
 * Checks the quoting helpers, the runner's limits and the reading of listings without a real
 * PowerShell. The quoting tests parse a built script back into its literals and the skeleton
 * around them, which shows whether a name stayed inside its quotes. The runner tests use either
 * the scripted runner or the real one with a fake "powershell" program, and the list test gives
 * DecodePSList its output texts directly.
 */
#include "hyperv/powershell.h"

#include <gtest/gtest.h>

#include "core/os/process.h"
#include "fakes/fake_tools.h"
#include "fakes/ps_script.h"
#include "hyperv/scripted_ps_test.h"

namespace kb::hyperv {
namespace {

// Names that would end a literal early, or pick other VMs, if quoted naively.
const std::vector<std::string> kHostileNames = {
    "Bob\xE2\x80\x99s VM",                                     // U+2019, as typed on many keyboards
    "a'; Stop-Computer -Force; '",                             // ASCII break-out
    "x\xE2\x80\x98; Remove-Item C:\\ -Recurse; \xE2\x80\x98",  // U+2018 break-out
    "\xE2\x80\x9A\xE2\x80\x9B'",                               // U+201A, U+201B and "'" in a row
    "'",
    "''",
    "'''",
    "trailing '",
    "$(Stop-Computer) \"x\" `n",
    "line\nbreak",
    "web*",
    "db[1]",
    "a?c",
    "back`tick",
};

TEST(PSQuoting, HostileNamesStayOneLiteral) {
  // The name goes in three times: in the comparison, in the error message and as the new name.
  // That is why three literals are expected below.
  auto script = [](const std::string& name) {
    return PsOnVMNamed(name, "Stop-VM -Force -TurnOff") + "; Rename-VM -NewName " + PsLiteral(name);
  };
  // A harmless name sets the wanted skeleton. A name that ended its literal early would add code
  // to the skeleton or change the literals.
  auto want = fakes::ParsePSScript(script("vm"));
  for (const auto& name : kHostileNames) {
    SCOPED_TRACE(name);
    auto got = fakes::ParsePSScript(script(name));
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.skeleton, want.skeleton);
    // The name as it is, where it selects and where it is created; the error names it quoted.
    EXPECT_EQ(got.literals, (std::vector<std::string>{name, "no VM is named " + str::Quote(name), name}));
  }
}

TEST(PSQuoting, NamesSelectByExactComparison) {
  EXPECT_EQ(PsNamed("Get-VMSwitch", "Ext*[1]"), "Get-VMSwitch | Where-Object Name -ceq 'Ext*[1]'");
  EXPECT_EQ(PsOnVMNamed("it's", "Start-VM"),
            "$vm = @(Get-VM | Where-Object Name -ceq 'it''s'); if (-not $vm) { throw 'no VM is named \"it''s\"' }; "
            "$vm | Start-VM");
  EXPECT_EQ(PsLiteral("web*[1]"), "'web*[1]'");
  EXPECT_EQ(EscapePSString("it's"), "it''s");
  EXPECT_EQ(EscapePSString("Bob\xE2\x80\x99s"), "Bob\xE2\x80\x99\xE2\x80\x99s");
}

TEST(PSRunner, RefusesNulBeforeRunning) {
  testing::ScriptedPS ps;
  // The explicit length 3 keeps the NUL and the "b"; without it the string would be just "a" and
  // nothing would be refused.
  auto out = ps.Run(PsOnVMNamed(std::string("a\0b", 3), "Start-VM"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "hyperv: script contains a NUL character");
  EXPECT_TRUE(ps.Scripts().empty());
}

// The real runner against the fake powershell: a read-only script ends with
// the command's context or its deadline; no script's output grows without bound.
TEST(PSRunner, QueriesEndAndOutputIsCapped) {
  kb::testing::FakeTools tools({"powershell"});
  // The "$" makes this rule fit "Get-VM" but not "Get-VMSwitch", which falls to the next rule and
  // its 80 MiB of output.
  tools.AddRule({{"tool", "powershell"}, {"regex", "Get-VM$"}, {"sleepMs", 60000}});
  tools.AddRule({{"tool", "powershell"}, {"floodBytes", (80LL << 20)}});
  auto ps = NewPowerShellRunner();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto start = Clock::now();
  auto hung = ps->Query(ctx, "Get-VM");
  cancel();
  ASSERT_FALSE(hung);
  EXPECT_TRUE(Is(hung.error(), ErrDeadlineExceeded())) << hung.error().Message();
  // The fake sleeps for 60 seconds, so returning within 30 shows that the process was ended at the
  // 300 ms deadline and not waited for.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));

  auto flood = ps->Run("Get-VMSwitch");
  ASSERT_FALSE(flood);
  EXPECT_TRUE(Is(flood.error(), proc::ErrOutputTooLarge())) << flood.error().Message().substr(0, 200);
}

struct Item {
  std::string Name;
  int N = 0;
  static constexpr auto Fields() { return std::make_tuple(json::F("Name", &Item::Name), json::F("N", &Item::N)); }
};

TEST(PSList, Shapes) {
  struct Case {
    std::string output;
    size_t count;
    std::string first_name;
  } ok_cases[] = {
      {"", 0, ""},
      {"  \r\n", 0, ""},
      {"\xEF\xBB\xBF[]", 0, ""},
      {R"({"Name":"one","N":1})", 1, "one"},
      {R"([{"Name":"a","N":1},{"Name":"b","N":2}])", 2, "a"},
      {R"({"Name":null,"N":3})", 1, ""},
  };
  for (const auto& c : ok_cases) {
    SCOPED_TRACE(c.output);
    auto items = DecodePSList<Item>(c.output);
    ASSERT_TRUE(items.ok()) << items.error().Message();
    ASSERT_EQ(items->size(), c.count);
    if (c.count) {
      EXPECT_EQ((*items)[0].Name, c.first_name);
    }
  }
  auto not_json = DecodePSList<Item>("Get-VM : not recognized");
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(Is(not_json.error(), ErrNotJSON()));
  // This is valid JSON with text in a number field, so the cause must not be ErrNotJSON, and the
  // message has to name the field.
  auto wrong = DecodePSList<Item>(R"([{"Name":"a","N":"two"}])");
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(Is(wrong.error(), ErrNotJSON()));
  EXPECT_NE(wrong.error().Message().find("N"), std::string::npos);
  // A bare number is valid JSON too, but neither a list nor an object.
  EXPECT_FALSE(DecodePSList<Item>("42"));
}

}  // namespace
}  // namespace kb::hyperv
