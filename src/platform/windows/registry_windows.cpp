// Windows implementation of core/registry.h.
#include <windows.h>

#include "core/os/registry.h"
#include "platform/windows/win_util.h"

namespace kb::reg {
namespace {

// Owns the HKEY passed to the constructor and closes it in the destructor, so nobody else may
// close that handle. The registry calls return their error code, which is why rc is handed on
// explicitly.
class WinKey : public Key {
 public:
  explicit WinKey(HKEY key) : key_(key) {}
  ~WinKey() override { RegCloseKey(key_); }

  Result<std::vector<std::string>> ValueNames() override {
    DWORD count = 0, max_len = 0;
    LSTATUS rc = RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &max_len, nullptr,
                                  nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return Fail(win::LastError("RegQueryInfoKey", static_cast<DWORD>(rc)));
    std::vector<std::string> names;
    // max_len leaves out the terminating null, which RegEnumValueW needs room for: a longest name
    // of 7 characters takes a buffer of 8.
    std::wstring buf(max_len + 1, L'\0');
    for (DWORD i = 0;; ++i) {
      // The call overwrites len with the length of the name, so it must be set back to the full
      // buffer size each round.
      DWORD len = static_cast<DWORD>(buf.size());
      rc = RegEnumValueW(key_, i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc == ERROR_MORE_DATA) {  // a value added since the size query
        buf.resize(buf.size() * 2 + 256);
        // Cancels the loop's ++i so the same index is read again; at 0 the unsigned value wraps
        // round and comes back to 0.
        --i;
        continue;
      }
      if (rc != ERROR_SUCCESS) return Fail(win::LastError("RegEnumValue", static_cast<DWORD>(rc)));
      names.push_back(win::Utf8(std::wstring_view(buf.data(), len)));
    }
    return names;
  }

  Result<std::string> StringValue(const std::string& name) override {
    std::wstring wname = win::Wide(name);
    DWORD type = 0, size = 0;
    LSTATUS rc = RegQueryValueExW(key_, wname.c_str(), nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return Fail(win::LastError("RegQueryValueEx", static_cast<DWORD>(rc)));
    if (type != REG_SZ && type != REG_EXPAND_SZ) return Fail("registry value " + name + " is not a string");
    // Sizes are in bytes, and the stored text may or may not end in a null. "ab" with its null has
    // size 6, giving 4 characters and bytes = 8; the second query sets bytes to 6, and the 3
    // characters left lose their null below.
    std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
    DWORD bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    rc = RegQueryValueExW(key_, wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &bytes);
    if (rc != ERROR_SUCCESS) return Fail(win::LastError("RegQueryValueEx", static_cast<DWORD>(rc)));
    data.resize(bytes / sizeof(wchar_t));
    while (!data.empty() && data.back() == L'\0') data.pop_back();
    return win::Utf8(data);
  }

 private:
  HKEY key_;
};

class WinReader : public Reader {
 public:
  Result<std::unique_ptr<Key>> OpenLocalMachine(const std::string& path) override {
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, win::Wide(path).c_str(), 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) return Fail(Error::New(win::ErrorText(static_cast<DWORD>(rc))));
    return std::unique_ptr<Key>(new WinKey(key));
  }
};

}  // namespace

Reader& SystemReader() {
  static WinReader reader;
  return reader;
}

}  // namespace kb::reg
