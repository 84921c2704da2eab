/*
 * Exercises the preset folder scan and the cache index behind it: what a scan lists, when it takes
 * a summary from the cache, and how the index is turned into text, placed on disk and read back.
 * The fixture gives each test a new temporary directory and keeps one cache across the scans of a
 * test, while results and counts start again. Cache tests therefore scan, change a cached summary
 * or the file, and scan again: the label that comes back tells which of the two was used. The
 * tests of the index text and of the cache location touch no files.
 */
#include "gui/browser/library_scan.hpp"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "core/model/container.hpp"

namespace zelvik::gui {
namespace {

namespace fs = std::filesystem;

// EXPECT is used since a gtest ASSERT cannot return from a function with a result. A failed write
// is recorded as a test failure and gives an empty vector, so the dereference is reached only with
// a value.
std::vector<std::uint8_t> preset_bytes(const std::string& label, std::size_t elements) {
  core::Preset preset;
  preset.lens_system.label = label;
  preset.lens_system.elements.resize(elements);
  preset.metadata.author_name = "Ada";
  core::OffsetDateTime when;
  when.year = 2026;
  when.day_of_year = 300;
  auto bytes = core::write_preset_file(preset, when);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// An existing file is truncated. The stream is a temporary that closes at the end of the
// statement, so the bytes are in the file before a following set_mtime or scan.
void write(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Sets access and modification time to a whole second, so the time in milliseconds is exactly
// seconds * 1000. A failed ASSERT leaves only this helper, and the calling test goes on.
void set_mtime(const fs::path& path, std::int64_t seconds) {
  const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

class LibraryScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/zelvik-library-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template must be a writable array and
    // root is taken from it only after the call.
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    root = dir_template;
  }
  void TearDown() override {
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the teardown.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  // The visited set is new for each call, otherwise a second scan of the same folder would list it
  // empty. The cache is deliberately not cleared here, as the cache tests depend on it.
  FolderNode scan(const fs::path& folder) {
    folder_presets.clear();
    counts = {};
    VisitedFolders visited;
    return scan_preset_dir(folder, cache, folder_presets, counts, visited);
  }
  // at() throws for a folder that was not listed, so a missing folder fails the test and cannot
  // pass for an empty one.
  std::vector<std::string> names(const fs::path& folder) const {
    std::vector<std::string> out;
    for (const PresetEntry& e : folder_presets.at(folder)) out.push_back(e.file_name);
    return out;
  }

  fs::path root;
  CacheIndex cache;
  FolderPresets folder_presets;
  ScanCounts counts;
};

TEST_F(LibraryScanTest, OnlyRegularFilesEndingInZelvikArePresets) {
  const auto bytes = preset_bytes("Double Gauss", 3);
  // Three of the eight names count: the suffix is matched by case, must come last and needs a stem
  // before it, which rules out ".zelvik" and "zelvik".
  for (const char* name : {"a.zelvik", "a.b.zelvik", "B.zelvik", "a.ZELVIK", "a.zelvik.bak",
                           ".zelvik", "zelvik", "notes.txt"}) {
    write(root / "lib" / name, bytes);
  }
  fs::create_symlink(root / "lib" / "a.zelvik", root / "lib" / "link.zelvik");
  write(root / "other" / "c.zelvik", bytes);
  fs::create_directory_symlink(root / "other", root / "lib" / "linked-folder");
  fs::create_directories(root / "lib" / "empty");

  const FolderNode node = scan(root / "lib");
  // The order is by byte value: 'B' (0x42) sorts before 'a' (0x61), and "a.b.zelvik" before
  // "a.zelvik" because 'b' is less than 'z'.
  EXPECT_EQ(names(root / "lib"), (std::vector<std::string>{"B.zelvik", "a.b.zelvik", "a.zelvik"}));
  EXPECT_EQ(node.preset_count, 3u);
  EXPECT_EQ(counts.preset_files, 3u);
  EXPECT_EQ(counts.folders, 2u);  // lib and empty; links are not entered
  ASSERT_EQ(node.children.size(), 1u);
  EXPECT_EQ(node.children[0].name, "empty");
  // A folder without presets still has its own key, with an empty list.
  EXPECT_TRUE(folder_presets.at(root / "lib" / "empty").empty());
  const PresetEntry& ab = folder_presets.at(root / "lib")[1];
  // Only the last extension is dropped from the stem.
  EXPECT_EQ(ab.file_stem, "a.b");
  EXPECT_EQ(ab.file_size, bytes.size());
  EXPECT_EQ(ab.summary.label, "Double Gauss");
  EXPECT_EQ(ab.summary.author_name, "Ada");
  EXPECT_EQ(ab.summary.element_count, 3u);
  EXPECT_FALSE(ab.summary.load_error);
  // Paths compare by components: a trailing separator names the same folder.
  EXPECT_EQ(folder_presets.count(fs::path((root / "lib").string() + "/")), 1u);
}

TEST_F(LibraryScanTest, CacheHitsUntilTheSizeOrTimeChanges) {
  const fs::path file = root / "lib" / "p.zelvik";
  write(file, preset_bytes("first", 2));
  set_mtime(file, 1'700'000'000);
  scan(root / "lib");
  // The scan files its entries under this same text, so the test must build the key with
  // preset_file_path too.
  const std::string key = preset_file_path(file);
  ASSERT_EQ(cache.entries.count(key), 1u);
  EXPECT_EQ(cache.entries[key].modified_unix_ms, 1'700'000'000'000u);
  // A planted summary shows that the next scan uses the cache and does not read the file.
  cache.entries[key].summary.label = "from the cache";
  scan(root / "lib");
  EXPECT_EQ(folder_presets.at(root / "lib")[0].summary.label, "from the cache");
  // Touched: read again, and the new entry is then a hit.
  set_mtime(file, 1'700'000'100);
  scan(root / "lib");
  EXPECT_EQ(folder_presets.at(root / "lib")[0].summary.label, "first");
  EXPECT_EQ(cache.entries[key].modified_unix_ms, 1'700'000'100'000u);
  // Same time, other size: read again.
  write(file, preset_bytes("second, longer label", 2));
  // Writing moved the modification time, so it is put back. With equal times, only the size can
  // make the entry stale.
  set_mtime(file, 1'700'000'100);
  scan(root / "lib");
  EXPECT_EQ(folder_presets.at(root / "lib")[0].summary.label, "second, longer label");
}

TEST_F(LibraryScanTest, TimesBeforeTheEpochAreCachedAsZeroAndStillHit) {
  const fs::path file = root / "lib" / "old.zelvik";
  write(file, preset_bytes("old", 1));
  // One day before the epoch, a negative time that the unsigned cache field cannot hold.
  set_mtime(file, -86400);
  scan(root / "lib");
  const std::string key = preset_file_path(file);
  EXPECT_EQ(cache.entries[key].modified_unix_ms, 0u);
  cache.entries[key].summary.label = "cached";
  // The file's time becomes 0 again on this scan and equals the cached 0, so the entry is a hit.
  scan(root / "lib");
  EXPECT_EQ(folder_presets.at(root / "lib")[0].summary.label, "cached");
  // A nanosecond part of a full second is out of range and turns the whole time into 0. One
  // nanosecond less is valid: 5 * 1000 + 999 = 5999, cut down and not rounded.
  EXPECT_EQ(modified_unix_ms(5, 1'000'000'000), 0u);
  EXPECT_EQ(modified_unix_ms(5, 999'999'999), 5999u);
}

TEST_F(LibraryScanTest, DamagedFilesGetTheirErrorAndAreCachedLikeOthers) {
  write(root / "lib" / "junk.zelvik", {'n', 'o', 't', ' ', 'a', ' ', 'p', 'r', 'e', 's', 'e', 't'});
  auto cut = preset_bytes("cut", 1);
  // The first 20 bytes of a real preset, to reach a failure other than the one for plain text.
  cut.resize(20);
  write(root / "lib" / "cut.zelvik", cut);
  scan(root / "lib");
  for (const PresetEntry& e : folder_presets.at(root / "lib")) {
    SCOPED_TRACE(e.file_name);
    ASSERT_TRUE(e.summary.load_error);
    EXPECT_FALSE(e.summary.load_error->empty());
    EXPECT_FALSE(e.summary.label || e.summary.element_count);
    // The failed summary is stored as well, error included.
    EXPECT_EQ(cache.entries.at(preset_file_path(e.path)).summary, e.summary);
  }
}

TEST_F(LibraryScanTest, AFolderEnteredAgainIsListedEmpty) {
  // The same folder under a second name, as a bind mount would give it.
  write(root / "lib" / "a.zelvik", preset_bytes("a", 1));
  fs::create_directory_symlink(root / "lib", root / "alias");
  // scan() would start a new visited set for each call, so scan_preset_dir is called directly with
  // one set shared by both.
  VisitedFolders visited;
  const FolderNode first = scan_preset_dir(root / "lib", cache, folder_presets, counts, visited);
  const FolderNode again = scan_preset_dir(root / "alias", cache, folder_presets, counts, visited);
  EXPECT_EQ(first.preset_count, 1u);
  EXPECT_EQ(again.preset_count, 0u);
  EXPECT_EQ(folder_presets.at(root / "lib").size(), 1u);
  EXPECT_TRUE(folder_presets.at(root / "alias").empty());
  // The second entry does not count as a folder, although it has a key in folder_presets.
  EXPECT_EQ(counts.folders, 1u);
  // "." after the first component does not make another folder.
  EXPECT_EQ(folder_presets.count(root / "." / "lib" / "."), 1u);
}

TEST_F(LibraryScanTest, AnUnopenableFolderIsListedWithNothing) {
  // Root passes the permission check whatever the mode, so the folder could not be locked.
  if (::geteuid() == 0) GTEST_SKIP() << "root opens every folder";
  write(root / "lib" / "locked" / "a.zelvik", preset_bytes("a", 1));
  ASSERT_EQ(::chmod((root / "lib" / "locked").c_str(), 0), 0);
  // The mode is put back right after the scan, before an ASSERT can return, because the teardown
  // must open the folder to delete its content.
  const FolderNode node = scan(root / "lib");
  ::chmod((root / "lib" / "locked").c_str(), 0700);
  ASSERT_EQ(node.children.size(), 1u);
  EXPECT_EQ(node.children[0].preset_count, 0u);
  EXPECT_TRUE(folder_presets.at(root / "lib" / "locked").empty());
}

TEST(CacheIndexText, RoundTripsAndIsPrettyPrinted) {
  CacheIndex cache;
  PresetSummary s;
  s.label = "Gauss";
  s.element_count = 12;
  s.lens_ghost_count = 92;
  s.body_ghost_count = 0;
  // The negative parts check that signs survive the round trip.
  s.last_edited_utc = core::OffsetDateTime{2026, 349, 23, 5, 9, 120, -5, -30, 0};
  cache.entries["/lib/a.zelvik"] = {1234, 1'765'756'800'000, s};
  PresetSummary bad;
  bad.load_error = "No such file";
  cache.entries["/lib/bad.zelvik"] = {7, 0, bad};
  const std::string text = cache_index_text(cache);
  const auto back =
      read_cache_index({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, cache);
  // The 40 characters end just inside the first key: 18 for the brace and version lines, 15 for
  // the entries line and 7 for the indented start of the key.
  EXPECT_EQ(text.substr(0, 40), "{\n  \"version\": 1,\n  \"entries\": {\n    \"/l");
  // An unset field is written as null and not left out.
  EXPECT_NE(
      text.find(
          "      \"summary\": {\n        \"label\": \"Gauss\",\n        \"author_name\": null,"),
      std::string::npos);
  EXPECT_NE(text.find("\"last_edited_utc\": [\n          2026,\n          349,"),
            std::string::npos);
  // An empty map stays on one line, and the text has no final newline.
  EXPECT_EQ(cache_index_text(CacheIndex{}), "{\n  \"version\": 1,\n  \"entries\": {}\n}");
}

TEST(CacheIndexText, ReaderTable) {
  struct Case {
    const char* name;
    const char* text;
    bool used;
    std::size_t entries;
  };
  // An object may also be given as an array of its fields in order, here size, time and summary,
  // and unknown keys are skipped. One bad value in one entry rejects the whole index, not just
  // that entry.
  const Case cases[] = {
      {"empty entries", R"({"version": 1, "entries": {}})", true, 0},
      {"arrays and unknown keys", R"({"version": 1, "zoom": 2, "entries": {"/a.zelvik":
           [10, 20, {"label": "x", "extra": true}]}})",
       true, 1},
      {"summary as an array", R"({"version": 1, "entries": {"/a.zelvik": {"file_size": 1,
           "modified_unix_ms": 2, "summary": ["x", null, null, 3]}}})",
       true, 1},
      {"version 2", R"({"version": 2, "entries": {}})", false, 0},
      {"no entries", R"({"version": 1})", false, 0},
      {"no version", R"({"entries": {}})", false, 0},
      {"text after the object", R"({"version": 1, "entries": {}} x)", false, 0},
      {"negative size", R"({"version": 1, "entries": {"/a": [-1, 0, {}]}})", false, 0},
      {"day out of range", R"({"version": 1, "entries": {"/a": [1, 0,
           {"last_edited_utc": [2026, 367, 0, 0, 0, 0, 0, 0, 0]}]}})",
       false, 0},
      {"short time", R"({"version": 1, "entries": {"/a": [1, 0, {"last_edited_utc": [2026]}]}})",
       false, 0},
      {"count as text", R"({"version": 1, "entries": {"/a": [1, 0, {"element_count": "3"}]}})",
       false, 0},
      {"not an object", "[1, {}]", false, 0},
      {"bad JSON", "{", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.text;
    const auto read =
        read_cache_index({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    ASSERT_EQ(read.has_value(), c.used);
    if (read) {
      EXPECT_EQ(read->entries.size(), c.entries);
    }
  }
}

TEST(CacheLocation, OnlyEverInTheUsersOwnFolders) {
  using Vars = std::map<std::string, std::string>;
  struct Case {
    Vars vars;
    std::optional<fs::path> expected;
  };
  // Each case sets at most one variable, so the table fixes where each leads but not which wins
  // when several are set. TMPDIR alone gives no path.
  const Case cases[] = {
      {{{"ZELVIK_APP_DIR", "/d"}}, fs::path("/d/cache/browser-index.json")},
      {{{"HOME", "/home/u"}},
       fs::path("/home/u/.local/share/ZelvikStudio/cache/browser-index.json")},
      {{{"XDG_CACHE_HOME", "/c"}}, fs::path("/c/ZelvikStudio/browser-index.json")},
      {{{"XDG_RUNTIME_DIR", "/run/user/5"}},
       fs::path("/run/user/5/ZelvikStudio/browser-index.json")},
      {{{"TMPDIR", "/tmp"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Stands in for the process environment, so variables of the machine running the test have no
    // effect.
    const core::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      const auto it = c.vars.find(std::string(name));
      if (it == c.vars.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(browser_cache_path(env), c.expected);
  }
}

TEST_F(LibraryScanTest, CacheFileIsWrittenWholeAndOnlyAPlainFileOfOursIsRead) {
  const fs::path path = root / "cache" / "browser-index.json";
  CacheIndex cache_in;
  PresetSummary a;
  a.label = "a";
  cache_in.entries["/lib/a.zelvik"] = {1, 2, a};
  write_cache_index(path, cache_in);
  EXPECT_EQ(load_cache_index(path), cache_in);
  // Exactly one directory entry: the write leaves no temporary file beside the index.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
  // A link planted at the path is not followed on reading, and a write replaces the link.
  const fs::path elsewhere = root / "elsewhere.json";
  // The link leads to a valid index, so an empty result can come only from refusing the link.
  fs::rename(path, elsewhere);
  fs::create_symlink(elsewhere, path);
  EXPECT_EQ(load_cache_index(path), CacheIndex{});
  write_cache_index(path, CacheIndex{});
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(load_cache_index(elsewhere), cache_in);
  // A FIFO is not waited on, and a file of another user is not trusted.
  fs::remove(path);
  // Opening a FIFO for reading normally blocks until a writer comes, so a reader that waited would
  // hang here.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(load_cache_index(path), CacheIndex{});
  fs::remove(path);
  // Only root may give a file away. The copy is a valid index, so its owner is the sole reason to
  // refuse it.
  if (::geteuid() == 0) {
    fs::copy_file(elsewhere, path);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(load_cache_index(path), CacheIndex{});
  }
}

}  // namespace
}  // namespace zelvik::gui
