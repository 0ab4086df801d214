// Small helpers shared by the Windows implementations: UTF-8 <-> UTF-16
// conversion, system error texts, and an owning handle.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/os/fs.h"

namespace kb::win {

std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);

// Output of a console tool as UTF-8: UTF-16LE when it starts with a byte-order
// mark, else text in the console's output code page (the OEM code page when
// this process has no console).
std::string ConsoleTextToUtf8(std::string_view text);

// The system's text for a Win32 error code, without the trailing line break.
std::string ErrorText(DWORD code);
// "<op>: <system text>" for `code` (GetLastError() by default).
Error LastError(const std::string& op, DWORD code = GetLastError());

// The fs::FileAttribute bits among the system's attribute bits `a`.
inline uint32_t KeptAttributes(DWORD a) {
  uint32_t out = 0;
  if (a & FILE_ATTRIBUTE_READONLY) out |= fs::kAttrReadOnly;
  if (a & FILE_ATTRIBUTE_HIDDEN) out |= fs::kAttrHidden;
  if (a & FILE_ATTRIBUTE_SYSTEM) out |= fs::kAttrSystem;
  if (a & FILE_ATTRIBUTE_ARCHIVE) out |= fs::kAttrArchive;
  return out;
}

// One argument quoted so that CommandLineToArgvW and the C runtime read it back unchanged.
std::wstring QuoteArg(const std::wstring& arg);

// Closes its handle once; INVALID_HANDLE_VALUE and null mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.Release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = o.Release();
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  bool Valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void Reset(HANDLE h = nullptr) {
    if (Valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace kb::win
