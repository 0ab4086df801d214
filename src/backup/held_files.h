// The restore point a backup job compares its walk with, kept compact: one
// job may hold hundreds of thousands of entries, so the strings live in one
// arena, digests as raw bytes, and repeated values (holder prefixes, modes,
// attributes) once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backup/snapshot.h"
#include "core/time.h"

namespace kb::backup {

class HeldFiles {
 public:
  // One file of the restore point, as its manifest entry describes it.
  struct Entry {
    std::string_view sourcePath;
    std::string_view keyRest;  // the object's key after its holder's prefix
    std::string_view oddSha;   // a digest that is not 64 hexadecimal digits, kept as written
    Time modTime;
    Time changeTime;
    int64_t size = 0;
    uint32_t holder = 0;                // index of the key's prefix ("snapshots/<id>/" or empty)
    uint16_t mode = 0, attributes = 0;  // indexes of their texts; 0 is the empty text
    bool hasChangeTime = false;
    bool hasSha = false;        // `sha` holds the digest
    mutable bool seen = false;  // set when a walk finds the file unchanged
    std::array<uint8_t, 32> sha{};
  };

  HeldFiles();
  HeldFiles(HeldFiles&&) noexcept;
  HeldFiles& operator=(HeldFiles&&) noexcept;
  ~HeldFiles();

  // Adds an entry; a later one for the same source path replaces it. Find
  // answers only after Seal.
  void Add(SnapshotFile&& f);
  void Seal();

  const Entry* Find(std::string_view source_path) const;
  const std::vector<Entry>& Entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool AllSeen() const;

  std::string BackupPath(const Entry& e) const;
  std::string Sha256(const Entry& e) const;
  const std::string& Mode(const Entry& e) const { return texts_[e.mode]; }
  const std::string& Attributes(const Entry& e) const { return texts_[e.attributes]; }
  // The manifest entry of a carried file.
  SnapshotFile EntryOf(const Entry& e) const;

 private:
  std::string_view Keep(std::string_view s);
  uint16_t Intern(std::string_view text);

  std::vector<Entry> entries_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_left_ = 0;
  char* block_at_ = nullptr;
  std::vector<std::string> prefixes_;  // holder prefixes; [0] is empty
  std::vector<std::string> texts_;     // modes and attributes; [0] is empty
  std::unordered_map<std::string, uint32_t> prefix_index_, text_index_;
};

}  // namespace kb::backup
