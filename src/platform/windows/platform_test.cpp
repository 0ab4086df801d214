// The Windows implementations of the core interfaces, run under Wine in CI.
// windows.h first: the others need its types.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <shellapi.h>
// clang-format on

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "core/net/stream.h"
#include "core/os/dacl.h"
#include "core/os/fs.h"
#include "core/os/process.h"
#include "core/os/system.h"
#include "platform/windows/win_util.h"

namespace kb {
namespace {

using namespace std::chrono_literals;

// With KB_FAKE_TOOL set this executable is the child of the runner tests:
// "echo" prints its arguments and stdin, "fail" exits 3, "sleep" waits.
const int kFakeTool = [] {
  // Runs while globals are initialised, before main, so the child ends in _Exit without starting
  // any test. An unset variable is the normal test run.
  std::string mode = sys::GetEnv("KB_FAKE_TOOL");
  if (mode.empty()) return 0;
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  // In text mode the C runtime would turn \n into \r\n on output, and the exact comparisons in the
  // tests would fail.
  for (FILE* f : {stdin, stdout, stderr}) _setmode(_fileno(f), _O_BINARY);
  if (mode == "echo") {
    // The bar after each argument makes empty ones visible: "a b" and "" print as a b||.
    for (int i = 1; i < argc; ++i) std::printf("%s|", win::Utf8(argv[i]).c_str());
    std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::printf("%s\n", in.c_str());
    std::fprintf(stderr, "to stderr\n");
    // _Exit does not flush the C streams, so output still in a buffer would be lost.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (mode == "fail") {
    std::printf("partial\n");
    std::fflush(nullptr);
    std::_Exit(3);
  }
  // Far longer than the 20 s the cancellation test allows.
  Sleep(60000);
  std::_Exit(0);
}();

// The child is this same executable; Fake sets the variable that turns it into the tool.
std::string Self() { return *sys::ExecutablePath(); }

proc::Options Fake(const std::string& mode) {
  proc::Options o;
  o.env_set["KB_FAKE_TOOL"] = mode;
  return o;
}

// Quotes each argument and has the system's own parser split the line again. Backslashes need the
// most care: they are literal except before a quote, so a trailing one must not swallow the
// closing quote.
TEST(WindowsProcess, ArgumentsSurviveQuotingExactly) {
  const std::wstring cases[] = {L"plain",
                                L"",
                                L"a b",
                                L"tab\there",
                                L"quote\"inside",
                                L"trailing\\",
                                L"\\\\server\\share\\",
                                L"C:\\Program Files\\x\\",
                                L"back\\\\\"quote",
                                L"\"\""};
  for (const auto& arg : cases) {
    // The program name is parsed by simpler rules than the rest, so the argument under test comes
    // second. A count of 2 shows that it was neither split nor dropped, even when empty.
    std::wstring line = L"prog.exe " + win::QuoteArg(arg);
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_EQ(argc, 2) << win::Utf8(line);
    EXPECT_EQ(std::wstring(argv[1]), arg) << win::Utf8(line);
    LocalFree(argv);
  }
}

TEST(WindowsProcess, RunsWithoutAShellAndCapturesOutputs) {
  proc::Options o = Fake("echo");
  o.stdin_data = "from stdin";
  proc::Output out;
  // A command shell would expand %PATH% and split at &. The empty third argument is the reason for
  // the two bars in a row in the expected text.
  Error err = proc::Run(Context::Background(), Self(), {"a b", "%PATH%&x", ""}, o, out);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(out.output, "a b|%PATH%&x||from stdin\n");
  EXPECT_EQ(out.error_output, "to stderr\n");

  o.combine_output = true;
  // Without stdin data the child must still see the end of its input, because echo reads up to
  // there before it prints the newline.
  o.stdin_data.reset();
  err = proc::Run(Context::Background(), Self(), {"x"}, o, out);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(out.output, "x|\nto stderr\n");

  // A non-zero exit is an error, yet what the child printed before it must still arrive in out.
  err = proc::Run(Context::Background(), Self(), {}, Fake("fail"), out);
  EXPECT_EQ(err.Message(), Self() + ": exit code 3");
  EXPECT_EQ(out.output, "partial\n");

  err = proc::Run(Context::Background(), "kb-no-such-tool", {}, {}, out);
  EXPECT_EQ(err.Message(),
            "could not start kb-no-such-tool: exec: \"kb-no-such-tool\": executable file not found in %PATH%");
}

TEST(WindowsProcess, CancellationEndsTheChild) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  proc::Output out;
  auto start = Clock::now();
  Error err = proc::Run(ctx, Self(), {}, Fake("sleep"), out);
  canceller.join();
  EXPECT_TRUE(Is(err, ErrCanceled())) << err.Message();
  // The bound lies well above the 300 ms before the cancel and well below the child's 60 s, so a
  // Run that waited for the child to finish by itself would fail here.
  EXPECT_LT(Clock::now() - start, 20s);
}

// A timed-out read must be cancelled completely: if it stayed pending, it would take the bytes
// written later and the next read would miss them.
TEST(WindowsPipe, ReadDeadlineTimesOutWithoutLosingLaterBytes) {
  auto pair = LocalPair();
  ASSERT_TRUE(pair) << pair.error().Message();
  auto& [a, b] = *pair;
  char buf[8] = {};
  ASSERT_TRUE(a->SetReadDeadline(Clock::now() + 100ms).ok());
  auto r = a->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout())) << r.error().Message();

  // The old deadline has passed, so it has to be cleared or the next read would time out again.
  ASSERT_TRUE(a->SetReadDeadline(std::nullopt).ok());
  ASSERT_TRUE(b->Write("hello", 5).ok());
  size_t got = 0;
  ASSERT_TRUE(ReadFull(*a, buf, 5, &got).ok());
  EXPECT_EQ(std::string(buf, 5), "hello");

  // All five bytes have been read, so the close must show up as the end of the stream and not as a
  // broken pipe.
  ASSERT_TRUE(b->Close().ok());
  r = a->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrEOF())) << r.error().Message();
}

// No deadline is set, so the close has to end the read. ErrClosed marks a close on this side,
// unlike the ErrEOF given when the other end closes.
TEST(WindowsPipe, CloseWakesABlockedReader) {
  auto pair = LocalPair();
  ASSERT_TRUE(pair) << pair.error().Message();
  auto& [a, b] = *pair;
  std::thread closer([&a = a] {
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(a->Close().ok());
  });
  char c;
  auto r = a->Read(&c, 1);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosed())) << r.error().Message();
}

// A missing name is retried until the 300 ms are over, since the listener might still appear. The
// second half covers the other side, an Accept that no client answers.
TEST(WindowsPipe, DialingAMissingPipeTimesOut) {
  auto s = DialLocal(R"(\\.\pipe\kavrin-test-nobody-listens)", 300ms);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrTimeout())) << s.error().Message();
  auto l = ListenLocal(LocalAddressIn("", "kavrin-test"));
  ASSERT_TRUE(l) << l.error().Message();
  auto acc = (*l)->Accept(Clock::now() + 100ms);
  ASSERT_FALSE(acc);
  EXPECT_TRUE(Is(acc.error(), ErrTimeout())) << acc.error().Message();
}

TEST(WindowsSystem, ConfigDirAccountAndExecutable) {
  std::string saved = sys::GetEnv("KAVRIN_CONFIG_DIR");
  // An override from the environment would hide the default folder, so it is removed for the check
  // and put back afterwards.
  sys::UnsetEnv("KAVRIN_CONFIG_DIR");
  EXPECT_EQ(sys::ConfigDir(), sys::GetEnv("ProgramData") + "\\Kavrin");
  if (!saved.empty()) _putenv_s("KAVRIN_CONFIG_DIR", saved.c_str());

  auto acct = sys::CurrentAccount();
  ASSERT_TRUE(acct) << acct.error().Message();
  EXPECT_TRUE(acct->sid.starts_with("S-1-")) << acct->sid;
  EXPECT_NE(acct->username.find('\\'), std::string::npos) << acct->username;

  auto exe = sys::ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_TRUE(exe->ends_with("kb_platform_windows_test.exe")) << *exe;
  // The path must come without the extended-length prefix.
  EXPECT_EQ(exe->find("\\\\?\\"), std::string::npos) << *exe;
}

// Wine accepts access-control lists but keeps them only where the Unix file
// system stores extended attributes; there the lists cannot be read back.
bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(WindowsDacl, ProtectedListsFromDescriptorTexts) {
  auto dir = fs::MkdirTemp("", "kb-dacl-*");
  ASSERT_TRUE(dir);
  std::string file = *dir + "\\secrets.yaml";
  std::ofstream(file) << "x: y\n";
  struct Case {
    std::string path;
    const char* descriptor;
    DWORD aces;
  };
  // aces is the exact number of entries expected. The file gets two lists in turn, so entries left
  // over from the first would show in the second count.
  for (const Case& c :
       {Case{file, dacl::kSecretsFile, 2}, Case{*dir, dacl::kSecretsDir, 3}, Case{file, dacl::kConfigFile, 3}}) {
    Error err = dacl::ApplyWindowsDACL(c.path, c.descriptor);
    ASSERT_TRUE(err.ok()) << err.Message();
    if (UnderWine()) continue;
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring wide = win::Wide(c.path);
    ASSERT_EQ(GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                                    nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    // Protected means that entries from the parent folder are not inherited.
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << c.descriptor;
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(acl->AceCount, c.aces) << c.descriptor;
    // acl points into sd, so this one call frees both, after the last use of acl.
    LocalFree(sd);
  }

  // One failure for each stage: a text that does not parse, one that parses but has an owner and
  // no access list, and a path that does not exist.
  EXPECT_TRUE(dacl::ApplyWindowsDACL(file, "D:P(bogus").Message().starts_with("parse DACL: "));
  EXPECT_TRUE(dacl::ApplyWindowsDACL(file, "O:BA").Message().starts_with("extract DACL: "));
  EXPECT_TRUE(dacl::ApplyWindowsDACL(*dir + "\\missing", dacl::kSecretsFile)
                  .Message()
                  .starts_with("set DACL on " + *dir + "\\missing: "));
  EXPECT_TRUE(fs::RemoveAll(*dir).ok());
}

// Console tools write in the console's code page, or UTF-16 behind a byte-order mark.
TEST(WinUtil, ConsoleTextBecomesUtf8) {
  EXPECT_EQ(win::ConsoleTextToUtf8("plain\r\r\n"), "plain\r\r\n");
  // The literal is split because c is a hex digit and would be read as part of the \xfe escape.
  // The length of 10, two bytes of mark and four UTF-16 units, is given because the text contains
  // zero bytes.
  EXPECT_EQ(win::ConsoleTextToUtf8(std::string("\xff\xfe"
                                               "c\0a\0f\0\xe9\0",
                                               10)),
            "caf\xc3\xa9");
  // Without a console there is no output code page, and the OEM one is used. Byte 0x82 is é in
  // pages 437 and 850; the check is skipped for others, where it may differ.
  UINT cp = GetConsoleOutputCP() ? GetConsoleOutputCP() : GetOEMCP();
  if (cp == 437 || cp == 850) {
    EXPECT_EQ(win::ConsoleTextToUtf8("caf\x82"), "caf\xc3\xa9");
  }
  auto host = sys::Hostname();
  ASSERT_TRUE(host) << host.error().Message();
  EXPECT_FALSE(host->empty());
}

}  // namespace
}  // namespace kb
