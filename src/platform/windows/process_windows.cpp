// CreateProcess-based implementation of core/process.h: the argument vector is
// quoted into one command line by the rules the C runtime parses it back
// with; no shell is involved.
#include <windows.h>

#include <algorithm>
#include <thread>

#include "core/os/process.h"
#include "core/os/system.h"
#include "core/path.h"
#include "core/text/strings.h"
#include "platform/windows/win_util.h"

namespace kb::win {

// Quotes one argument so that CommandLineToArgvW and the C runtime give it back unchanged.
std::wstring QuoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');  // before the closing quote
  out += L'"';
  return out;
}

}  // namespace kb::win

namespace kb::proc {
namespace {

using win::QuoteArg;

bool IsFile(const std::string& p) {
  DWORD a = GetFileAttributesW(win::Wide(p).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::string> Extensions() {
  std::string text = sys::GetEnv("PATHEXT");
  if (text.empty()) text = ".com;.exe;.bat;.cmd";
  std::vector<std::string> out;
  for (auto& e : str::Split(text, ';'))
    if (!e.empty()) out.push_back(str::ToLower(e));
  return out;
}

bool HasExtension(const std::string& name) {
  auto slash = name.find_last_of("\\/");
  auto dot = name.rfind('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

// `base` itself when it has an extension, else base + each of PATHEXT.
std::optional<std::string> FindExecutable(const std::string& base) {
  if (HasExtension(base)) return IsFile(base) ? std::optional(base) : std::nullopt;
  for (const auto& ext : Extensions())
    if (IsFile(base + ext)) return base + ext;
  return std::nullopt;
}

// The current environment with the options applied; names compare without case.
std::wstring BuildEnv(const Options& opts) {
  auto same = [](const std::string& a, const std::string& b) { return str::ToLower(a) == str::ToLower(b); };
  std::wstring block;
  wchar_t* env = GetEnvironmentStringsW();
  for (const wchar_t* e = env; e && *e; e += wcslen(e) + 1) {
    std::string kv = win::Utf8(e);
    // Entries such as "=C:=C:\dir" start with '='; the name ends at the next one.
    std::string key = kv.substr(0, kv.find('=', 1));
    bool drop = false;
    for (const auto& [k, v] : opts.env_set) drop = drop || same(k, key);
    for (const auto& u : opts.env_unset) drop = drop || same(u, key);
    if (!drop) block += std::wstring(e) + L'\0';
  }
  if (env) FreeEnvironmentStringsW(env);
  for (const auto& [k, v] : opts.env_set) block += win::Wide(k + "=" + v) + L'\0';
  block += L'\0';
  return block;
}

// An inheritable copy of `h` for the child; the caller closes it after the start.
win::Handle Inheritable(HANDLE h) {
  HANDLE dup = nullptr;
  if (!h || h == INVALID_HANDLE_VALUE) return win::Handle();
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return win::Handle();
  return win::Handle(dup);
}

win::Handle NulHandle(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return win::Handle(CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                 OPEN_EXISTING, 0, nullptr));
}

// A pipe whose `child_end` is inheritable and whose other end is not.
Error MakePipe(win::Handle& read_end, win::Handle& write_end, bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return win::LastError("pipe");
  read_end.Reset(r);
  write_end.Reset(w);
  SetHandleInformation(child_reads ? w : r, HANDLE_FLAG_INHERIT, 0);
  return Error();
}

struct StdHandles {
  win::Handle in, out, err;
};

class WinChild : public Child {
 public:
  WinChild(HANDLE process, int pid) : h_(process), pid_(pid) {}
  ~WinChild() override {
    if (!code_) {
      // A child handle dropped early is ended so it never outlives its owner unnoticed.
      Kill();
      Wait();
    }
  }
  int Pid() const override { return pid_; }
  int Wait() override {
    if (code_) return *code_;
    WaitForSingleObject(h_.get(), INFINITE);
    return *Poll();
  }
  std::optional<int> Poll() override {
    if (code_) return code_;
    if (WaitForSingleObject(h_.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(h_.get(), &code);
    code_ = static_cast<int>(code);
    return code_;
  }
  // Windows has no signals: any request ends the process (exit code 1, as Kill).
  void Signal(int) override { Kill(); }
  void Kill() override {
    if (!code_) TerminateProcess(h_.get(), 1);
  }

 private:
  win::Handle h_;
  int pid_;
  std::optional<int> code_;
};

Result<std::unique_ptr<WinChild>> Spawn(const std::string& path, const std::string& name,
                                        const std::vector<std::string>& args, const Options& opts, StdHandles& std) {
  std::wstring cmd = QuoteArg(win::Wide(name));
  for (const auto& a : args) cmd += L" " + QuoteArg(win::Wide(a));
  std::wstring env = BuildEnv(opts);
  std::wstring dir = win::Wide(opts.dir);

  // Only the three standard handles reach the child, even when other threads
  // start processes at the same time.
  std::vector<HANDLE> inherit;
  for (HANDLE h : {std.in.get(), std.out.get(), std.err.get()})
    if (h && h != INVALID_HANDLE_VALUE && std::find(inherit.begin(), inherit.end(), h) == inherit.end())
      inherit.push_back(h);
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::string attr_buf(attr_size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size))
    return Fail(win::LastError("could not start " + name + ": attribute list"));
  if (!inherit.empty())
    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                              inherit.size() * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = std.in.get();
  si.StartupInfo.hStdOutput = std.out.get();
  si.StartupInfo.hStdError = std.err.get();
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(win::Wide(path).c_str(), cmd.data(), nullptr, nullptr, !inherit.empty(),
                           CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, env.data(),
                           dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  DWORD err = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!ok) return Fail("could not start " + name + ": " + win::ErrorText(err));
  CloseHandle(pi.hThread);
  return std::make_unique<WinChild>(pi.hProcess, static_cast<int>(pi.dwProcessId));
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find_first_of("\\/:") != std::string::npos) {
    if (auto p = FindExecutable(name)) return *p;
    return Fail("exec: " + str::Quote(name) + ": executable file not found");
  }
  for (const auto& dir : str::Split(sys::GetEnv("PATH"), ';')) {
    if (!path::Windows::IsAbs(dir)) continue;  // never the current folder
    std::string base = dir;
    if (base.back() != '\\' && base.back() != '/') base += '\\';
    if (auto p = FindExecutable(base + name)) return *p;
  }
  return Fail("exec: " + str::Quote(name) + ": executable file not found in %PATH%");
}

Error Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args, const Options& opts,
          Output& out) {
  out = Output{};
  auto path = LookPath(name);
  if (!path) return Error::Wrap("could not start " + name, path.error());

  StdHandles child;
  win::Handle in_w, out_r, err_r;
  if (opts.stdin_data) {
    if (auto e = MakePipe(child.in, in_w, true); !e.ok()) return Error::Wrap("could not start " + name, e);
  } else {
    child.in = NulHandle(false);
  }
  if (opts.inherit_stdout)
    child.out = Inheritable(GetStdHandle(STD_OUTPUT_HANDLE));
  else if (auto e = MakePipe(out_r, child.out, false); !e.ok())
    return Error::Wrap("could not start " + name, e);
  if (opts.combine_output && !opts.inherit_stdout) {
    child.err = Inheritable(child.out.get());
  } else if (opts.inherit_stderr || opts.combine_output) {
    child.err = Inheritable(GetStdHandle(STD_ERROR_HANDLE));
  } else if (auto e = MakePipe(err_r, child.err, false); !e.ok()) {
    return Error::Wrap("could not start " + name, e);
  }

  auto proc = Spawn(*path, name, args, opts, child);
  // Our copies of the child's ends must go, or the reads below never end.
  child = StdHandles{};
  if (!proc) return proc.error();

  // Input is written by a thread of its own: a child that reads slowly must
  // not stop us from collecting its output.
  std::thread writer;
  if (in_w.Valid()) {
    writer = std::thread([&] {
      const std::string& data = *opts.stdin_data;
      size_t off = 0;
      while (off < data.size()) {
        DWORD put = 0;
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 20));
        // A tool that exits without reading breaks the pipe: stop writing, nothing more.
        if (!WriteFile(in_w.get(), data.data() + off, chunk, &put, nullptr)) break;
        off += put;
      }
      in_w.Reset();
    });
  }
  // Outputs are collected without blocking, so cancellation is noticed at once.
  // Beyond the output limit nothing more is read and the child is ended.
  bool too_large = false;
  auto pump = [&](win::Handle& h, std::string& into) {
    if (!h.Valid()) return false;
    DWORD avail = 0;
    char buf[65536];
    for (;;) {
      if (too_large) return true;
      if (!PeekNamedPipe(h.get(), nullptr, 0, nullptr, &avail, nullptr)) {
        h.Reset();  // every writer is gone
        return false;
      }
      if (avail == 0) return true;
      DWORD got = 0;
      if (!ReadFile(h.get(), buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr) || got == 0) {
        h.Reset();
        return false;
      }
      size_t have = out.output.size() + out.error_output.size();
      size_t keep = std::min<size_t>(got, opts.max_output - std::min(have, opts.max_output));
      into.append(buf, keep);
      if (keep < got) too_large = true;
    }
  };
  bool killed = false;
  for (DWORD delay_ms = 1;; delay_ms = std::min<DWORD>(delay_ms * 2, 20)) {
    if (!killed && ctx.Done()) {
      (*proc)->Kill();
      killed = true;
    }
    bool out_open = pump(out_r, out.output);
    bool err_open = pump(err_r, out.error_output);
    if (too_large && !killed) {
      (*proc)->Kill();
      killed = true;
    }
    // A killed child's own children may still hold the pipes open: once the
    // child is gone, stop waiting for their end.
    if ((*proc)->Poll() && ((!out_open && !err_open) || killed)) break;
    Sleep(delay_ms);
  }
  out.exit_code = (*proc)->Wait();
  if (writer.joinable()) writer.join();
  if (opts.console_text) {
    out.output = win::ConsoleTextToUtf8(out.output);
    out.error_output = win::ConsoleTextToUtf8(out.error_output);
  }
  if (too_large) return OutputTooLarge(name, opts.max_output);
  if (killed) return !ctx.Err().ok() ? ctx.Err() : ErrCanceled();
  if (out.exit_code != 0) return Error::New(name + ": exit code " + std::to_string(out.exit_code));
  return Error();
}

Result<std::unique_ptr<Child>> Start(const std::string& name, const std::vector<std::string>& args,
                                     const Options& opts) {
  auto path = LookPath(name);
  if (!path) return Fail(Error::Wrap("could not start " + name, path.error()));
  StdHandles child;
  child.in = Inheritable(GetStdHandle(STD_INPUT_HANDLE));
  if (!child.in.Valid()) child.in = NulHandle(false);
  child.err = Inheritable(GetStdHandle(STD_ERROR_HANDLE));
  if (!opts.stdout_path.empty()) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    child.out.Reset(CreateFileW(win::Wide(opts.stdout_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!child.out.Valid()) return Fail(win::LastError("could not start " + name + ": open " + opts.stdout_path));
  } else if (opts.stdout_to_stderr) {
    child.out = Inheritable(GetStdHandle(STD_ERROR_HANDLE));
  } else {
    child.out = Inheritable(GetStdHandle(STD_OUTPUT_HANDLE));
  }
  auto proc = Spawn(*path, name, args, opts, child);
  if (!proc) return Fail(proc.error());
  return std::unique_ptr<Child>(std::move(*proc));
}

}  // namespace kb::proc
