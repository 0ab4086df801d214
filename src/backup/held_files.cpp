/*
 * Packs manifest entries into small records whose strings are views into heap blocks or indexes
 * into shared tables, and rebuilds the entries from them. The calls have a fixed order: Add for
 * each entry, then Seal, which sorts and drops replaced entries, then lookups by binary search.
 * The records are usable only while the HeldFiles owning the blocks lives. Moving that object
 * keeps the views valid, because the blocks stay where they are on the heap.
 */
#include "backup/held_files.h"

#include <algorithm>
#include <cstring>

#include "core/crypto/crypto.h"

namespace kb::backup {
namespace {
constexpr size_t kBlockSize = 1 << 20;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case too: such a digest is kept as written
}
}  // namespace

// Slot 0 must exist before the first Add: a fresh Entry has index 0 for its prefix, mode and
// attributes, and the accessors look these up unchecked.
HeldFiles::HeldFiles() : prefixes_{""}, texts_{""} {}
HeldFiles::HeldFiles(HeldFiles&&) noexcept = default;
HeldFiles& HeldFiles::operator=(HeldFiles&&) noexcept = default;
HeldFiles::~HeldFiles() = default;

// Copies the text into the arena and returns a view of the copy. Blocks are never resized or freed
// before the object goes, so earlier views stay valid as more text arrives.
std::string_view HeldFiles::Keep(std::string_view s) {
  if (s.empty()) return {};
  if (s.size() > kBlockSize / 4) {
    // A long string gets a block of its own; the current one stays in use.
    blocks_.push_back(std::make_unique<char[]>(s.size()));
    std::memcpy(blocks_.back().get(), s.data(), s.size());
    return {blocks_.back().get(), s.size()};
  }
  // The rest of the old block is given up. That wastes less than 256 KiB, because longer strings
  // took the branch above.
  if (s.size() > block_left_) {
    blocks_.push_back(std::make_unique<char[]>(kBlockSize));
    block_at_ = blocks_.back().get();
    block_left_ = kBlockSize;
  }
  std::memcpy(block_at_, s.data(), s.size());
  std::string_view kept(block_at_, s.size());
  block_at_ += s.size();
  block_left_ -= s.size();
  return kept;
}

uint16_t HeldFiles::Intern(std::string_view text) {
  if (text.empty()) return 0;
  auto [it, added] = text_index_.try_emplace(std::string(text), static_cast<uint32_t>(texts_.size()));
  if (added) {
    // Entries store the index in 16 bits, so 65535 is the last usable slot. The index entry just
    // added is taken out again, or a later lookup would return a truncated number.
    if (texts_.size() > UINT16_MAX) {
      text_index_.erase(it);
      return 0;  // beyond any real tree: the entry then reads as recording none
    }
    texts_.emplace_back(text);
  }
  return static_cast<uint16_t>(it->second);
}

void HeldFiles::Add(SnapshotFile&& f) {
  Entry e;
  e.sourcePath = Keep(f.sourcePath);
  // "snapshots/<id>/rest": the prefix is shared by every object of a snapshot.
  std::string_view k = f.backupPath;
  // With "snapshots/s1/path_0/a" the cut falls after "s1/", leaving "path_0/a" as the rest. A key
  // without a second slash, such as "snapshots/x", keeps cut 0 and is stored whole under the empty
  // prefix.
  size_t cut = 0;
  if (k.starts_with(std::string(kSnapshotRoot) + "/")) {
    size_t slash = k.find('/', kSnapshotRoot.size() + 1);
    if (slash != std::string_view::npos) cut = slash + 1;
  }
  if (cut > 0) {
    auto [it, added] =
        prefix_index_.try_emplace(std::string(k.substr(0, cut)), static_cast<uint32_t>(prefixes_.size()));
    if (added) prefixes_.emplace_back(k.substr(0, cut));
    e.holder = it->second;
  }
  e.keyRest = Keep(k.substr(cut));
  // Only lower-case digests are packed into bytes, since hex encoding could not bring back upper
  // case. Two digits make one byte: "1f" gives 1 << 4 | 15 = 31.
  if (f.sha256.size() == 64 && std::all_of(f.sha256.begin(), f.sha256.end(), [](char c) { return HexValue(c) >= 0; })) {
    for (size_t i = 0; i < 32; ++i)
      e.sha[i] = static_cast<uint8_t>(HexValue(f.sha256[2 * i]) << 4 | HexValue(f.sha256[2 * i + 1]));
    e.hasSha = true;
  } else {
    e.oddSha = Keep(f.sha256);
  }
  e.modTime = f.modTime;
  e.size = f.size;
  if (f.changeTime) {
    e.changeTime = *f.changeTime;
    e.hasChangeTime = true;
  }
  e.mode = Intern(f.mode);
  e.attributes = Intern(f.attributes);
  entries_.push_back(e);
}

void HeldFiles::Seal() {
  // Stable, so that of two entries for one path the later one stays last.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.sourcePath < b.sourcePath; });
  // Going backwards, std::unique keeps the first of equal paths it meets, which is the one added
  // last. The survivors gather at the end of the vector, so the front is erased.
  auto last = std::unique(entries_.rbegin(), entries_.rend(),
                          [](const Entry& a, const Entry& b) { return a.sourcePath == b.sourcePath; });
  entries_.erase(entries_.begin(), last.base());
  entries_.shrink_to_fit();
  prefix_index_.clear();
  text_index_.clear();
}

// Binary search over the order made by Seal. The pointer leads into the vector, so a later Add or
// Seal may invalidate it.
const HeldFiles::Entry* HeldFiles::Find(std::string_view source_path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), source_path,
                             [](const Entry& e, std::string_view p) { return e.sourcePath < p; });
  if (it == entries_.end() || it->sourcePath != source_path) return nullptr;
  return &*it;
}

// Also true when there are no entries at all.
bool HeldFiles::AllSeen() const {
  return std::all_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.seen; });
}

std::string HeldFiles::BackupPath(const Entry& e) const { return prefixes_[e.holder] + std::string(e.keyRest); }

std::string HeldFiles::Sha256(const Entry& e) const {
  if (e.hasSha) return crypto::HexEncode(e.sha.data(), e.sha.size());
  return std::string(e.oddSha);
}

// Copies each string out of the arena, so the result may outlive this object.
SnapshotFile HeldFiles::EntryOf(const Entry& e) const {
  return SnapshotFile{.sourcePath = std::string(e.sourcePath),
                      .backupPath = BackupPath(e),
                      .size = e.size,
                      .modTime = e.modTime,
                      .sha256 = Sha256(e),
                      .mode = Mode(e),
                      .attributes = Attributes(e),
                      .changeTime = e.hasChangeTime ? std::optional<Time>(e.changeTime) : std::nullopt,
                      .sourcePathBytes = {}};
}

}  // namespace kb::backup
