/*
 * Turns snapshot records into storage keys and manifest JSON, and back. Keys start from
 * SnapshotFileKey, and SnapshotKeys::Next makes them distinct within one snapshot. ManifestWriter
 * has a fixed order: Create writes the head and opens the file list, Add and AddCarried append
 * entries to two separate temporary files, and Finish joins them and closes the record. Reading
 * goes through DecodeSnapshotManifest, which builds whole lists, or ScanSnapshotManifest, which
 * hands over one file at a time; both put back names that JSON text could not carry.
 */
#include "backup/snapshot.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "core/crypto/crypto.h"
#include "core/os/fs.h"
#include "core/path.h"
#include "core/text/base64.h"
#include "core/text/strings.h"

namespace kb::backup {

std::string NewID(std::string_view prefix) {
  // The stamp counts whole seconds, so the four random bytes keep ids of the same second apart.
  // SnapshotIDTime reads this fixed-width layout back: a change of format has to be made there
  // too.
  std::string stamp = FormatUTC(Time::Now(), "%Y%m%dT%H%M%SZ");
  return std::string(prefix) + "-" + stamp + "-" + crypto::RandomHex(4);
}

std::string SnapshotPrefix(std::string_view id) { return path::Posix::Join(kSnapshotRoot, id); }

std::string SnapshotManifestKey(std::string_view id) { return path::Posix::Join(kSnapshotRoot, id, kManifestName); }

namespace {
// A key is JSON text in the manifest: bytes that are not UTF-8 become "%XX".
std::string ValidKeyText(std::string_view s) {
  // A "%" already in a name is not escaped, so two names can give the same text;
  // SnapshotKeys::Next then gives the second one a variant.
  if (str::ValidUtf8(s)) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    // DecodeRune sets len, so the order of the tests matters. U+FFFD with a length of 1 marks a
    // byte that does not decode, while a real U+FFFD in the name takes three bytes and is kept.
    // The lone byte 0xE9 becomes "%E9".
    if (static_cast<unsigned char>(s[i]) < 0x80 || str::DecodeRune(s, i, len) != 0xFFFD || len > 1) {
      out.append(s.substr(i, len));
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    i += len;
  }
  return out;
}
}  // namespace

// The same input gives the same key, but different paths may share one: "a.txt" and "a.txt.gz"
// both end in "a.txt.gz". Use SnapshotKeys::Next where keys must be distinct.
std::string SnapshotFileKey(std::string_view id, std::string_view snapshot_path) {
  return EnsureGzipExtension(path::Posix::Join(kSnapshotRoot, id, "files", ValidKeyText(snapshot_path)));
}

void KeepExactName(SnapshotFile& f) {
  // Bytes already recorded are kept, so a second call changes nothing.
  if (f.sourcePathBytes.empty() && !str::ValidUtf8(f.sourcePath)) f.sourcePathBytes = base64::Encode(f.sourcePath);
}

void TakeExactName(SnapshotFile& f) {
  if (f.sourcePathBytes.empty()) return;
  // Text that does not decode leaves sourcePath as it was read, without an error.
  if (auto bytes = base64::Decode(f.sourcePathBytes)) f.sourcePath = std::move(*bytes);
}

std::string SnapshotPath(size_t group, std::string_view rest) {
  // The group number keeps equal names of different groups apart: "a" gives "path_0/a" in group 0
  // and "path_1/a" in group 1.
  std::string joined = path::Native::Join("path_" + std::to_string(group), rest);
  return str::ReplaceAll(joined, "\\", "/");
}

std::string EnsureGzipExtension(std::string_view key) {
  // The test minds letter case: "A.GZ" becomes "A.GZ.gz". SnapshotKeys::Next relies on the last
  // three bytes being ".gz" when it cuts them off.
  if (key.ends_with(".gz")) return std::string(key);
  return std::string(key) + ".gz";
}

bool IsManifestPath(std::string_view key) {
  std::string clean = path::Posix::Clean(key);
  // The slash in the suffix keeps out names such as "notmanifest.json". The suffix repeats
  // kManifestName and has to change with it.
  return clean == kManifestName || std::string_view(clean).ends_with("/manifest.json");
}

bool IsSnapshotManifestKey(std::string_view key) {
  // Cleaning comes before counting: "snapshots//x/./manifest.json" gives three parts and passes,
  // while "snapshots/../manifest.json" shrinks to one and fails.
  auto parts = str::Split(path::Posix::Clean(key), '/');
  return parts.size() == 3 && parts[0] == kSnapshotRoot && !parts[1].empty() && parts[1] != "." && parts[1] != ".." &&
         parts[2] == kManifestName;
}

std::string SanitizeFileName(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c == '/' || c == '\\') c = '_';
  }
  // Separators are replaced before the dots are cut, so "../a" turns into ".._a" and then "_a". A
  // name of dots alone is erased whole.
  size_t dots = out.find_first_not_of('.');
  out.erase(0, dots == std::string::npos ? out.size() : dots);
  return out.empty() ? "unnamed" : out;
}

namespace {

std::string Fold(std::string_view s) {
  std::string out(s);
  // The cast is needed because tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// 16 hexadecimal digits of the SHA-256 of `s`.
std::string ShortHash(std::string_view s) { return crypto::HexEncode(crypto::Sha256Of(s)).substr(0, 16); }

}  // namespace

// On a storage folder a key cannot be a file and a folder at once: a file "d"
// (key "d.gz") beside a folder "d.gz" would leave one of them unstorable.
// taken_ therefore holds the folded file keys and, ending in "/", the folded
// folders they lie in. A folder named like a file key taken before it moves
// to "<name>~1", which no file key can be (file keys end in ".gz"); a file key
// naming a folder in use takes a variant like any other taken key.
std::string SnapshotKeys::Next(std::string_view snapshot_path) {
  std::string key = SnapshotFileKey(id_, snapshot_path);
  auto slash = key.rfind('/');
  std::string dir;
  // Walks the folders of the key from the root down, building dir from the names chosen so far, so
  // a folder renamed high up carries over to everything below it.
  for (std::string_view rest = std::string_view(key).substr(0, slash); !rest.empty();) {
    auto cut = rest.find('/');
    std::string part(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    std::string folder = dir + part;
    // Folders are held with a trailing "/", so this lookup without one matches file keys only. A
    // folder already in use thus keeps its name, and later files of a moved folder follow it to
    // the same "~1". Two bytes are kept free for that suffix.
    if (Taken(Fold(folder))) folder = dir + std::string(fs::CutName(part, fs::kMaxNameBytes - 2)) + "~1";
    dir = folder + "/";
    Take(Fold(dir));
  }
  std::string name = key.substr(slash + 1);
  // "<stem><variant>.gz" within the name limit; the stem is cut when needed.
  std::string stem = name.substr(0, name.size() - 3);
  auto make = [&](const std::string& variant) {
    // With a limit of 255 bytes and the 17-byte variant of a hash, the stem may keep 255 - 3 - 17
    // = 235 bytes.
    return dir + std::string(fs::CutName(stem, fs::kMaxNameBytes - 3 - variant.size())) + variant + ".gz";
  };
  // The hash covers the whole name, so long names that differ only beyond the cut still get
  // different keys.
  std::string candidate = name.size() > fs::kMaxNameBytes ? make("~" + ShortHash(name)) : dir + name;
  // A candidate must be free both as a file and as a folder. The comparison is folded, but the key
  // returned keeps its letter case. After "a.txt", the path "a.txt.gz" finds "a.txt.gz" taken and
  // gets "a.txt~1.gz".
  for (int n = 1; Taken(Fold(candidate)) || Taken(Fold(candidate) + "/"); ++n) {
    candidate = make("~" + std::to_string(n));
  }
  Take(Fold(candidate));
  return candidate;
}

std::string StagingFileName(std::string_view key) {
  std::string name = SanitizeFileName(key);
  if (name.size() <= fs::kMaxNameBytes) return name;
  // The end holds the file's own name, the part worth seeing; the hash keeps names apart.
  std::string hash = ShortHash(key) + "-";
  return hash + std::string(fs::CutName(name, fs::kMaxNameBytes - hash.size(), true));
}

Error CheckDigest(const SnapshotFile& f, const std::string& sha256) {
  // An entry without a digest passes with no comparison, so success alone does not prove that the
  // content was compared.
  if (f.sha256.empty() || str::EqualFold(sha256, f.sha256)) return Error();
  return Error::New("content does not match the manifest: sha256 " + sha256 + ", manifest " + f.sha256);
}

// ManifestWriter::Finish writes the same ending by hand; the two must stay equal.
std::string EncodeSnapshotManifest(const Snapshot& snap) { return json::Encode(snap) + "\n"; }

Result<Snapshot> DecodeSnapshotManifest(std::string_view text) {
  json::Reader r(text);
  return DecodeSnapshotManifest(r);
}

Result<Snapshot> DecodeSnapshotManifest(json::Reader& r) {
  // SkipValue is called here for the error it gives, since Peek tells only the kind.
  if (r.Peek() == json::Kind::Invalid) return Fail(r.SkipValue().error());
  Snapshot snap;
  if (auto e = json::Read(r, snap, {}); !e.ok()) return Fail(e);
  // Both lists get their exact names back before a caller sees them.
  for (auto& f : snap.files) TakeExactName(f);
  for (auto& f : snap.carried) TakeExactName(f);
  return snap;
}

namespace {
// The manifest's fields as Snapshot declares them, with the files read one at a time.
struct ScannedManifest {
  std::string id;
  Time timestamp;
  json::Each<SnapshotFile> files;
  int64_t size = 0;
  json::Each<SnapshotFile> carried;
  int64_t carriedSize = 0;
  static constexpr auto Fields() {
    using M = ScannedManifest;
    // The names must match those of Snapshot::Fields: unknown keys are ignored when reading, so a
    // mismatch would leave a field at its default without an error.
    return std::make_tuple(json::F("id", &M::id), json::F("timestamp", &M::timestamp), json::F("files", &M::files),
                           json::F("size", &M::size), json::F("carriedFiles", &M::carried),
                           json::F("carriedSize", &M::carriedSize));
  }
};
}  // namespace

Error ScanSnapshotManifest(json::Reader& r, Snapshot& head,
                           const std::function<void(SnapshotFile&&, bool carried)>& take) {
  if (r.Peek() == json::Kind::Invalid) return r.SkipValue().error();
  ScannedManifest m;
  // The caller's function returns nothing and so cannot stop the scan by a result: each file is
  // reported to the reader as a success.
  m.files.take = [&take](SnapshotFile&& f) {
    TakeExactName(f);
    take(std::move(f), false);
    return Error();
  };
  m.carried.take = [&take](SnapshotFile&& f) {
    TakeExactName(f);
    take(std::move(f), true);
    return Error();
  };
  if (auto e = json::Read(r, m, {}); !e.ok()) return e;
  // The head is filled only after the whole manifest has been read. While files are handed over it
  // does not hold the id yet, and on failure it stays untouched.
  head.id = std::move(m.id);
  head.timestamp = m.timestamp;
  head.size = m.size;
  head.carriedSize = m.carriedSize;
  return Error();
}

std::vector<SnapshotFile> RestorePointFiles(Snapshot&& snap) {
  std::vector<SnapshotFile> all = std::move(snap.files);
  all.reserve(all.size() + snap.carried.size());
  std::move(snap.carried.begin(), snap.carried.end(), std::back_inserter(all));
  // The swap gives the memory of the moved-from entries back at once; clear() would keep the
  // capacity.
  std::vector<SnapshotFile>().swap(snap.carried);
  return all;
}

bool StoredElsewhere(const SnapshotFile& f, std::string_view id) {
  // The closing "/" keeps the id "a" from matching objects of "ab".
  std::string own = SnapshotPrefix(id) + "/";
  return !path::Posix::Clean(f.backupPath).starts_with(own);
}

bool ValidSnapshotID(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of("/\\") == std::string_view::npos;
}

namespace {
constexpr size_t kManifestBuffer = 64 * 1024;
}  // namespace

ManifestWriter::~ManifestWriter() {
  // The streams are closed here because the buffers they use are members, freed after this body.
  // The carried file goes even after success, as Finish has copied its content by then.
  if (f_) std::fclose(f_);
  if (carried_) std::fclose(carried_);
  if (!carried_path_.empty())
    static_cast<void>(fs::RemoveAll(carried_path_));        // best effort: the unfinished manifest files
  if (!finished_) static_cast<void>(fs::RemoveAll(path_));  // best effort: the unfinished manifest files
}

Result<std::unique_ptr<ManifestWriter>> ManifestWriter::Create(const std::string& id, const Time& timestamp) {
  auto tmp = fs::CreateTempFile("", "snapshot-manifest-*.json");
  if (!tmp) return Fail(Error::Wrap("failed to create snapshot manifest", tmp.error()));
  // From here the writer owns the stream and the file, so each early return below cleans up both.
  std::unique_ptr<ManifestWriter> w(new ManifestWriter(tmp->file, tmp->path));
  w->buffer_ = std::make_unique<char[]>(kManifestBuffer);
  // setvbuf has to come before any other use of the stream, and the buffer must outlive it.
  std::setvbuf(tmp->file, w->buffer_.get(), _IOFBF, kManifestBuffer);
  // The record's fields in their order, "files" left open for the entries.
  json::Writer head;
  head.BeginObject();
  head.Key("id");
  head.String(id);
  head.Key("timestamp");
  head.Time(timestamp);
  // The object is taken while still open, so the text ends after the timestamp; Finish writes the
  // closing brace.
  if (auto e = w->Write(head.Take() + ",\"files\":["); !e.ok())
    return Fail(Error::Wrap("failed to encode snapshot manifest", e));
  return w;
}

Error ManifestWriter::Write(std::string_view text) {
  // Success may only mean that the text reached the stdio buffer. A full disk can show up at a
  // later write or at the close in Finish.
  if (std::fwrite(text.data(), 1, text.size(), f_) != text.size())
    return Error::New("write " + path_ + ": " + std::strerror(errno));
  return Error();
}

namespace {
std::string EncodeEntry(const SnapshotFile& f) {
  // The entry is copied only when its name still has to be recorded as bytes.
  if (!f.sourcePathBytes.empty() || str::ValidUtf8(f.sourcePath)) return json::Encode(f);
  SnapshotFile exact = f;
  KeepExactName(exact);
  return json::Encode(exact);
}
}  // namespace

Result<size_t> ManifestWriter::Add(const SnapshotFile& f) {
  std::string text = EncodeEntry(f);
  if (!first_) text.insert(0, ",");
  first_ = false;
  if (auto e = Write(text); !e.ok()) return Fail(Error::Wrap("failed to encode snapshot manifest", e));
  // The count includes the separating comma, so the counts add up to the length of the text
  // between the brackets.
  return text.size();
}

Error ManifestWriter::AddCarried(const SnapshotFile& f) {
  // The file is made at the first carried entry, which therefore gets no comma; without one,
  // Finish leaves "carriedFiles" out.
  if (!carried_) {
    auto tmp = fs::CreateTempFile("", "snapshot-carried-*.json");
    if (!tmp) return Error::Wrap("failed to create snapshot manifest", tmp.error());
    carried_ = tmp->file;
    carried_buffer_ = std::make_unique<char[]>(kManifestBuffer);
    std::setvbuf(carried_, carried_buffer_.get(), _IOFBF, kManifestBuffer);
    carried_path_ = tmp->path;
  } else if (std::fputc(',', carried_) == EOF) {
    return Error::New("failed to encode snapshot manifest: write " + carried_path_ + ": " + std::strerror(errno));
  }
  std::string text = EncodeEntry(f);
  if (std::fwrite(text.data(), 1, text.size(), carried_) != text.size())
    return Error::New("failed to encode snapshot manifest: write " + carried_path_ + ": " + std::strerror(errno));
  carried_size_ += f.size;
  return Error();
}

Result<std::string> ManifestWriter::Finish(int64_t size) {
  if (auto e = Write("],\"size\":" + std::to_string(size)); !e.ok())
    return Fail(Error::Wrap("failed to encode snapshot manifest", e));
  if (carried_) {
    // The carried entries follow the files, copied from their own file.
    // Written through a handle opened for writing only: read back through a new one.
    int closed = std::fclose(carried_);
    // The close flushes the last entries, so its failure counts as a failure to read them. The old
    // handle is replaced in both cases, and the destructor cannot close it twice.
    carried_ = closed == 0 ? fs::OpenFile(carried_path_, "rb") : nullptr;
    if (!carried_)
      return Fail(
          Error::New("failed to encode snapshot manifest: read " + carried_path_ + ": " + std::strerror(errno)));
    if (auto e = Write(",\"carriedFiles\":["); !e.ok())
      return Fail(Error::Wrap("failed to encode snapshot manifest", e));
    char buf[64 * 1024];
    // A count of zero means the end or an error, which is why ferror is asked after the loop.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, carried_)) > 0;) {
      if (auto e = Write(std::string_view(buf, n)); !e.ok())
        return Fail(Error::Wrap("failed to encode snapshot manifest", e));
    }
    if (std::ferror(carried_))
      return Fail(
          Error::New("failed to encode snapshot manifest: read " + carried_path_ + ": " + std::strerror(errno)));
    if (auto e = Write("]"); !e.ok()) return Fail(Error::Wrap("failed to encode snapshot manifest", e));
    // A zero sum is left out, as json::kOmitEmpty does in Snapshot::Fields.
    if (carried_size_ != 0) {
      if (auto e = Write(",\"carriedSize\":" + std::to_string(carried_size_)); !e.ok())
        return Fail(Error::Wrap("failed to encode snapshot manifest", e));
    }
  }
  if (auto e = Write("}\n"); !e.ok()) return Fail(Error::Wrap("failed to encode snapshot manifest", e));
  std::FILE* f = f_;
  // Cleared before the close, since fclose gives up the stream even when it fails and the
  // destructor must not close it again.
  f_ = nullptr;
  if (std::fclose(f) != 0) {
    return Fail(
        Error::Wrap("failed to close snapshot manifest", Error::New("close " + path_ + ": " + std::strerror(errno))));
  }
  // Set only after the close has succeeded; from then on the caller owns the file.
  finished_ = true;
  return path_;
}

Result<std::string> WriteSnapshotManifest(const Snapshot& snap) {
  // An early return destroys the writer and with it the temporary files. The carried size is
  // summed from the entries, not taken from snap.carriedSize.
  auto w = ManifestWriter::Create(snap.id, snap.timestamp);
  if (!w) return Fail(w.error());
  for (const SnapshotFile& f : snap.files) {
    if (auto n = (*w)->Add(f); !n) return Fail(n.error());
  }
  for (const SnapshotFile& f : snap.carried) {
    if (auto e = (*w)->AddCarried(f); !e.ok()) return Fail(e);
  }
  return (*w)->Finish(snap.size);
}

}  // namespace kb::backup
