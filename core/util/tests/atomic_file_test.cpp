/*
 * Checks that write_file_atomically either replaces a file completely or leaves the old one as it
 * was, with no temporary file beside it in either case. Each test works in its own fresh folder,
 * reads results back from the disk, and lists the folder to find leftovers. The failures are real
 * ones from the file system: a missing parent, a folder at the target path, and a write that hits
 * a size limit in a child process.
 */
#include "core/util/atomic_file.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zelvik::core {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time apart; a folder left by an
    // earlier process with the same id is removed first.
    dir_ = fs::temp_directory_path() / ("zelvik-atomic-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::vector<std::uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Only the permission bits are kept, so the result compares directly with octal modes.
    return st.st_mode & 0777;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    return names;
  }

  fs::path dir_;
};

TEST_F(AtomicFileTest, NewFileTakesTheUmaskAndAReplacedFileKeepsItsMode) {
  // A mask of 027 turns the usual 0666 for new files into 0640, which the common mask of 022 would
  // not give.
  const mode_t old_mask = ::umask(027);
  const fs::path fresh = dir_ / "fresh.zelvik";
  ASSERT_TRUE(write_file_atomically(fresh, bytes("one")).has_value());
  EXPECT_EQ(read(fresh), "one");
  EXPECT_EQ(mode_of(fresh), 0640u);
  ::umask(old_mask);

  const fs::path kept = dir_ / "kept.zelvik";
  ASSERT_TRUE(write_file_atomically(kept, bytes("first")).has_value());
  // With the common mask of 022 a new file would get 0644, so 0600 after the second write shows
  // that the mode came from the replaced file.
  ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
  ASSERT_TRUE(write_file_atomically(kept, bytes("second, longer")).has_value());
  EXPECT_EQ(read(kept), "second, longer");
  EXPECT_EQ(mode_of(kept), 0600u);
  // No temporary file is left beside them.
  EXPECT_EQ(entries().size(), 2u);
}

TEST_F(AtomicFileTest, FailuresLeaveWhatWasThereAndNoTemporaryFile) {
  const fs::path folder = dir_ / "a folder";
  fs::create_directories(folder);
  // The folder holds a file so that the test can also see that its content survives the failed
  // replacement.
  std::ofstream(folder / "inside") << "kept";
  struct Case {
    const char* name;
    fs::path path;
    // Part of the error text that names the step that failed.
    const char* step;
  };
  const std::vector<Case> cases = {
      {"missing parent folder", dir_ / "missing" / "x.zelvik", "cannot create a temporary file"},
      {"a folder in the way", folder, "cannot replace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = write_file_atomically(c.path, bytes("new"));
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().find(c.step), std::string::npos) << written.error();
  }
  EXPECT_EQ(read(folder / "inside"), "kept");
  EXPECT_EQ(entries(), std::vector<std::string>{"a folder"});
}

TEST_F(AtomicFileTest, AFullDiskKeepsThePreviousFileByteForByte) {
  const fs::path path = dir_ / "preset.zelvik";
  const std::string previous = "previous content\n";
  ASSERT_TRUE(write_file_atomically(path, bytes(previous)).has_value());
  // A file-size limit makes the write fail part way, as a full disk does, without privileges.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The limit applies to the whole process and an ordinary user cannot raise the hard limit again,
  // so it is set only in a child. SIGXFSZ would end the child by default; when it is ignored, the
  // write returns an error instead. The child reports through its exit code and leaves with _exit,
  // which skips the exit handlers inherited from the test program.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64, 64};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // 4096 bytes cannot fit under the limit of 64, so the write has to fail after the temporary
    // file has been created.
    const auto written = write_file_atomically(path, std::vector<std::uint8_t>(4096, 'x'));
    ::_exit(!written.has_value() && written.error().find("cannot write") != std::string::npos ? 0
                                                                                              : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code means something only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail with the step named";
  EXPECT_EQ(read(path), previous);
  EXPECT_EQ(entries(), std::vector<std::string>{"preset.zelvik"});
}

}  // namespace
}  // namespace zelvik::core
