// A bounded list of warnings: an answer carrying them must fit in one frame
// of the agent link, however many files of a snapshot fail.
#pragma once

#include <string>
#include <vector>

namespace kb::hyperv {

inline constexpr size_t kMaxWarnings = 1000;
inline constexpr size_t kMaxWarningBytes = 1024;

class Warnings {
 public:
  void Add(std::string w) {
    if (list_.size() >= kMaxWarnings) {
      ++dropped_;
      return;
    }
    if (w.size() > kMaxWarningBytes) {
      size_t cut = kMaxWarningBytes;
      while (cut > 0 && (static_cast<unsigned char>(w[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
      w.resize(cut);
      w += "...";
    }
    list_.push_back(std::move(w));
  }
  // The kept warnings, and a last one that counts the dropped ones.
  std::vector<std::string> Take() {
    if (dropped_) list_.push_back(std::to_string(dropped_) + " more warnings not shown");
    dropped_ = 0;
    return std::move(list_);
  }

 private:
  std::vector<std::string> list_;
  size_t dropped_ = 0;
};

}  // namespace kb::hyperv
