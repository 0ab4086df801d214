/*
 * Converts text between UTF-8, UTF-16 and the console's code page, and turns Win32 error codes
 * into messages. The system conversions run twice, first to measure and then to fill a string of
 * that size. Console text and system messages both pass through UTF-16 and end in Utf8.
 */
#include "platform/windows/win_util.h"

namespace kb::win {

std::wstring Wide(std::string_view utf8) {
  // The API rejects a zero length, so empty input has to return before the measuring call.
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string ConsoleTextToUtf8(std::string_view text) {
  if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF && static_cast<unsigned char>(text[1]) == 0xFE) {
    // An odd last byte is dropped: 7 bytes leave 5 after the mark, which make 2 units.
    std::wstring wide((text.size() - 2) / 2, L'\0');
    for (size_t i = 0; i < wide.size(); ++i) {
      wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[2 + 2 * i]) |
                                     (static_cast<unsigned char>(text[3 + 2 * i]) << 8));
    }
    return Utf8(wide);
  }
  UINT cp = GetConsoleOutputCP();
  if (cp == 0) cp = GetOEMCP();
  if (cp == CP_UTF8 || text.empty()) return std::string(text);
  int n = MultiByteToWideChar(cp, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  // Text the code page cannot convert is handed back byte for byte.
  if (n <= 0) return std::string(text);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(cp, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return Utf8(wide);
}

std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) text = Utf8(std::wstring_view(buf, n));
  // The system allocated this buffer, so it is released with LocalFree.
  if (buf) LocalFree(buf);
  // Full stops and spaces go too: "Access is denied.\r\n" becomes "Access is denied", which reads
  // well inside a longer message.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

Error LastError(const std::string& op, DWORD code) { return Error::New(op + ": " + ErrorText(code)); }

}  // namespace kb::win
