/*
 * Pins down the storage key layout, the rules that keep keys distinct and short, and the exact
 * bytes of the manifest. The key tests feed paths to SnapshotKeys in a chosen order, because each
 * result depends on the keys handed out before it. The manifest tests share the record made by
 * Sample and compare three routes: encoding, decoding, and writing entry by entry to a temporary
 * file.
 */
#include "backup/snapshot.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/os/fs.h"

namespace kb::backup {
namespace {

TEST(SnapshotKeys, FileKeysAndPaths) {
  // The ".gz" of the source name is not doubled, while "a.txt" in the next check gains one.
  EXPECT_EQ(SnapshotFileKey("id", SnapshotPath(2, "a.gz")), "snapshots/id/files/path_2/a.gz");
  EXPECT_EQ(SnapshotFileKey("id", SnapshotPath(2, "a.txt")), "snapshots/id/files/path_2/a.txt.gz");
  EXPECT_EQ(SnapshotPath(0, "report.pdf"), "path_0/report.pdf");
  EXPECT_EQ(SnapshotPath(1, "Reports/2024/q1.xlsx"), "path_1/Reports/2024/q1.xlsx");
  EXPECT_EQ(SnapshotManifestKey("snapshot-x"), "snapshots/snapshot-x/manifest.json");
}

TEST(SnapshotKeys, IsManifestPath) {
  struct Case {
    const char* key;
    bool want;
  } cases[] = {
      {"snapshots/x/manifest.json", true},      {"manifest.json", true},
      {"snapshots//x/./manifest.json", true},   {"snapshots/x/files/path_0/manifest.json.gz", false},
      {"snapshots/x/manifest.json.bak", false}, {"snapshots/x/notmanifest.json", false},
  };
  // Repeated slashes and "." elements are cleaned away first, and the name must match as a whole
  // element: neither a longer ending nor a longer beginning passes.
  for (const auto& c : cases) EXPECT_EQ(IsManifestPath(c.key), c.want) << c.key;
}

TEST(SnapshotKeys, OnlyTheTopManifestMakesASnapshot) {
  struct Case {
    const char* key;
    bool want;
  } cases[] = {
      {"snapshots/x/manifest.json", true},
      {"snapshots//x/./manifest.json", true},
      {"snapshots/x/system-state/manifest.json", false},
      {"snapshots/x/files/path_0/manifest.json", false},
      {"manifest.json", false},
      {"snapshots/manifest.json", false},
      {"snapshots/../manifest.json", false},
      {"other/x/manifest.json", false},
  };
  // Depth decides as well as the name: a manifest below "system-state" or "files" has too many
  // elements, and "snapshots/../manifest.json" cleans to a single one.
  for (const auto& c : cases) EXPECT_EQ(IsSnapshotManifestKey(c.key), c.want) << c.key;
}

TEST(SnapshotKeys, SanitizeFileName) {
  EXPECT_EQ(SanitizeFileName("snapshots/x/files/path_0/a.txt.gz"), "snapshots_x_files_path_0_a.txt.gz");
  EXPECT_EQ(SanitizeFileName(".hidden"), "hidden");
  // Nothing is left once the leading dots are gone, so the fallback name is used, as for the empty
  // key.
  EXPECT_EQ(SanitizeFileName("..."), "unnamed");
  EXPECT_EQ(SanitizeFileName(""), "unnamed");
  EXPECT_EQ(SanitizeFileName("a\\b/c"), "a_b_c");
}

TEST(SnapshotKeys, DistinctAndShortEnoughPerSnapshot) {
  // One object serves the whole test: reordering the calls would change the variants expected
  // below.
  SnapshotKeys keys("s");
  const std::string f = "snapshots/s/files/path_0/";
  EXPECT_EQ(keys.Next("path_0/a.txt"), f + "a.txt.gz");
  EXPECT_EQ(keys.Next("path_0/a.txt.gz"), f + "a.txt~1.gz");   // "a.txt" took its key
  EXPECT_EQ(keys.Next("path_0/A.TXT.gz"), f + "A.TXT~2.gz");   // same key on a case-blind store
  EXPECT_EQ(keys.Next("path_0/a.txt~1"), f + "a.txt~1~1.gz");  // its own key was taken too
  // Keys are compared with their folders, so the same name under another group needs no variant.
  EXPECT_EQ(keys.Next("path_1/a.txt"), "snapshots/s/files/path_1/a.txt.gz");

  std::string long_name(253, 'n');  // 256 bytes with ".gz"
  // One byte over the limit is enough for the hashed form: 235 bytes of the stem, "~" with 16
  // digits, and ".gz" make exactly 255.
  std::string k = keys.Next("path_0/" + long_name);
  EXPECT_EQ(k.substr(k.rfind('/') + 1).size(), 255u) << k;
  EXPECT_TRUE(k.ends_with(".gz"));
  // The extra letter lies beyond the cut, so both stems are equal and only the hash differs.
  EXPECT_NE(keys.Next("path_0/" + long_name + "x"), k);

  // A cut never splits a character: 127 two-byte letters plus ".gz" is 257 bytes.
  std::string wide;
  // The stem may keep 235 bytes, an odd number that would end inside a two-byte letter. Stopping
  // at 117 whole letters gives 234 + 17 + 3 = 254 bytes, hence a bound below rather than an exact
  // size.
  for (int i = 0; i < 127; ++i) wide += "\xc3\xa9";
  std::string w = keys.Next("path_0/" + wide);
  std::string name = w.substr(w.rfind('/') + 1);
  EXPECT_LE(name.size(), 255u);
  // A lead byte directly before the "~" of the variant would show a letter cut in half.
  EXPECT_EQ(name.find("\xc3~"), std::string::npos) << "split character";
}

// No key is the folder of another, whichever comes first: a file "d" (key
// "d.gz") and a folder "d.gz" both stay storable in a storage folder.
TEST(SnapshotKeys, NoKeyIsTheFolderOfAnother) {
  const std::string f = "snapshots/s/files/path_0/";
  struct Case {
    std::vector<std::string> paths, want;
  } cases[] = {
      {{"d", "d.gz/y", "d.gz/z"}, {"d.gz", "d.gz~1/y.gz", "d.gz~1/z.gz"}},
      {{"d.gz/y", "d", "d.gz/z"}, {"d.gz/y.gz", "d~1.gz", "d.gz/z.gz"}},
      {{"D", "d.GZ/y"}, {"D.gz", "d.GZ~1/y.gz"}},
      {{"a/b", "a/b.gz/c/d", "a/b.gz/c/e"}, {"a/b.gz", "a/b.gz~1/c/d.gz", "a/b.gz~1/c/e.gz"}},
  };
  for (const auto& c : cases) {
    // Each case starts with nothing taken. Whichever comes first keeps its name: after the file
    // "d" the folder moves to "d.gz~1", while after the folder "d.gz" the file moves to "d~1.gz".
    SnapshotKeys keys("s");
    for (size_t i = 0; i < c.paths.size(); ++i) EXPECT_EQ(keys.Next("path_0/" + c.paths[i]), f + c.want[i]);
  }
}

TEST(SnapshotKeys, StagingFileNamesFit) {
  EXPECT_EQ(StagingFileName("snapshots/x/files/path_0/a.txt.gz"), "snapshots_x_files_path_0_a.txt.gz");
  // Flattened, this key has 25 + 200 + 1 + 240 + 3 = 469 bytes. The hash and its dash take 17 of
  // the 255 allowed, which leaves 238 for the end: 235 times "f" and ".gz".
  std::string deep = "snapshots/x/files/path_0/" + std::string(200, 'd') + "/" + std::string(240, 'f') + ".gz";
  std::string name = StagingFileName(deep);
  EXPECT_EQ(name.size(), 255u);
  EXPECT_TRUE(name.ends_with(std::string(200, 'f') + ".gz")) << name;
  EXPECT_NE(StagingFileName(deep + "x"), name);
}

TEST(SnapshotIDs, FormatAndUniqueness) {
  // The date and time part is the layout that SnapshotIDTime parses.
  std::regex re("snapshot-\\d{8}T\\d{6}Z-[0-9a-f]{8}");
  std::string a = NewSnapshotID(), b = NewSnapshotID();
  EXPECT_TRUE(std::regex_match(a, re)) << a;
  // Both ids will often carry the same second, so the random digits must tell them apart.
  EXPECT_NE(a, b);
  EXPECT_TRUE(NewJobID().starts_with("job-"));
}

Snapshot Sample() {
  Snapshot s;
  s.id = "snapshot-<&>";
  s.timestamp = Time::FromUnix(1741944605, 120000000);
  // The digest stays empty, so the expected text also shows that empty optional fields are left
  // out.
  s.files.push_back(SnapshotFile{"C:\\data\\a.txt", "snapshots/snapshot-<&>/files/path_0/a.txt.gz", 42,
                                 Time::FromUnix(1741944000, 0), ""});
  s.size = 42;
  return s;
}

TEST(SnapshotManifest, ExactJSONAndRoundTrip) {
  std::string want =
      "{\"id\":\"snapshot-\\u003c\\u0026\\u003e\",\"timestamp\":\"2025-03-14T09:30:05.12Z\",\"files\":[{"
      "\"sourcePath\":\"C:\\\\data\\\\a.txt\",\"backupPath\":\"snapshots/snapshot-\\u003c\\u0026\\u003e/files/"
      "path_0/a.txt.gz\",\"size\":42,\"modTime\":\"2025-03-14T09:20:00Z\"}],\"size\":42}\n";
  // Compared byte by byte: field order, escapes and the closing line feed all count. The fraction
  // of 120000000 nanoseconds is written as ".12", and a time without a fraction gets none.
  EXPECT_EQ(EncodeSnapshotManifest(Sample()), want);
  auto back = DecodeSnapshotManifest(want);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, Sample());
}

TEST(SnapshotManifest, LenientReading) {
  // Letter case of keys is ignored, unknown keys and anything after the first value too.
  auto s = DecodeSnapshotManifest("{\"ID\":\"x\",\"Size\":3,\"extra\":[1]} trailing {");
  ASSERT_TRUE(s) << s.error().Message();
  // Fields absent from the text keep their defaults, so a record without "files" reads as an empty
  // list.
  EXPECT_EQ(s->id, "x");
  EXPECT_EQ(s->size, 3);
  EXPECT_TRUE(s->files.empty());
  auto empty = DecodeSnapshotManifest("{\"id\":\"y\",\"files\":[]}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->files.empty());
  // No value at all, a value cut short, an array in place of the record, and text where a number
  // belongs: each must fail instead of giving a partly filled record.
  for (const char* bad : {"", "{\"id\":", "[1]", "{\"size\":\"big\"}"}) {
    EXPECT_FALSE(DecodeSnapshotManifest(bad)) << bad;
  }
}

// Written entry by entry, the file holds exactly what encoding the whole record gives.
TEST(SnapshotManifest, WrittenToTempFile) {
  Snapshot none = Sample(), three = Sample();
  // An empty list still has to appear as "files":[] in both forms.
  none.files.clear();
  none.size = 0;
  // Quotes and a line feed in the name, a time one nanosecond after the epoch, and a filled digest
  // and mode exercise the fields that Sample leaves plain.
  SnapshotFile odd{"/d/\"q\"\n\u00e9", "snapshots/x/files/path_0/q.gz", 0, Time::FromUnix(0, 1), "ab", "0600", ""};
  three.files.push_back(odd);
  // Three entries check the commas between them. The size stays at 42 although the list grew, as
  // both forms write it as given.
  three.files.push_back(three.files.front());
  for (const Snapshot& s : {Sample(), none, three}) {
    auto p = WriteSnapshotManifest(s);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_TRUE(std::regex_search(*p, std::regex("snapshot-manifest-[^/]+\\.json$"))) << *p;
    auto text = fs::ReadFile(*p);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, EncodeSnapshotManifest(s));
    // After success the file belongs to the caller, so the test removes it.
    EXPECT_TRUE(fs::RemoveAll(*p).ok());
  }
}

// A record whose entries stay in its manifest is answered as one whose lists were left out.
TEST(SnapshotManifest, EntriesLeftOutOfMemoryAreLeftOutOfTheAnswer) {
  Snapshot s = Sample();
  s.files.clear();
  s.filesLeftOut = 200000;
  // The list is empty, so the count comes from filesLeftOut alone.
  EXPECT_EQ(s.FileCount(), 200000u);
  json::Writer w;
  json::Write(w, s);
  EXPECT_TRUE(w.ListsLeftOut());
  // The "files" key is missing altogether rather than shown as an empty list, while the total size
  // remains.
  EXPECT_EQ(w.Take(),
            "{\"id\":\"snapshot-\\u003c\\u0026\\u003e\",\"timestamp\":\"2025-03-14T09:30:05.12Z\",\"size\":42}");
}

}  // namespace
}  // namespace kb::backup
