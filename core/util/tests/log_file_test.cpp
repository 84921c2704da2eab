/*
 * Checks where log records end up: in a shared file, in a file per process, or on the standard
 * error stream when no acceptable file can be opened. Loggers are opened from fake environments
 * that point into a temporary folder, and the tests then read back the files or the captured error
 * stream. The folder tests plant unsuitable objects at the log paths and check that these stay
 * untouched. The last test uses the process-wide logger, whose state outlives a single test, so
 * its steps depend on their order.
 */
#include "core/util/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "core/util/tests/fake_environment.hpp"

namespace zelvik::core {
namespace {

namespace fs = std::filesystem;
using testing::fake_environment;
using Vars = std::map<std::string, std::string>;

// Gives each test its own root folder and a known umask. The umask belongs to the whole process,
// so the old one is put back afterwards.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zelvik-log-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string, and the folder's
    // final name is known only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // A mask of 022 would leave new folders at 0755 and new files at 0644, so the 0700 and 0600
    // expected below have to come from the logger itself.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(root_);
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link would not be mistaken for the file it
    // points to.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  fs::path root_;
  mode_t old_umask_ = 022;
};

TEST_F(LogFileTest, SharedFileIsPrivateCurrentAndAppended) {
  // Neither "a" nor "b" exists yet, so opening the logger has to create the whole chain of
  // folders.
  const auto env = fake_environment({{"ZELVIK_APP_DIR", (root_ / "a" / "b").string()}});
  const fs::path expected = root_ / "a" / "b" / "logs" / "zelvik-worker.log";
  {
    auto logger = Logger::open("zelvik-worker.log", env);
    ASSERT_EQ(logger.file(), expected);
    // With no filter variable set, the default filter applies: it passes Info for zelvik_worker,
    // but neither Debug for it nor Info for an unlisted target such as "other".
    logger.write("zelvik_worker::worker", LogLevel::Info, "first\nsecond line");
    logger.write("zelvik_worker::worker", LogLevel::Debug, "filtered out");
    logger.write("other", LogLevel::Info, "filtered out too");
    // Written through at once, before the logger goes away.
    const std::regex record(
        R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  zelvik_worker::worker\] first\n    second line\n)");
    // regex_match has to cover the whole file, so either of the two filtered records would make it
    // fail.
    EXPECT_TRUE(std::regex_match(read(expected), record)) << read(expected);
  }
  EXPECT_EQ(mode_of(root_ / "a"), 0700u);
  EXPECT_EQ(mode_of(root_ / "a" / "b" / "logs"), 0700u);
  EXPECT_EQ(mode_of(expected), 0600u);
  {
    // A second logger on the same path must append: the text of the first run is looked for again
    // below.
    auto logger = Logger::open("zelvik-worker.log", env);
    logger.write("zelvik_worker", LogLevel::Error, "second run");
  }
  const std::string text = read(expected);
  EXPECT_NE(text.find("first"), std::string::npos);
  EXPECT_NE(text.find("ERROR zelvik_worker] second run\n"), std::string::npos);
}

TEST_F(LogFileTest, PerProcessNameCarriesTimeAndPid) {
  const auto env =
      fake_environment({{"ZELVIK_LOG_DIR", root_.string()}, {"ZELVIK_LOG_PER_PROCESS", "1"}});
  auto logger = Logger::open("zelvik-worker.log", env);
  ASSERT_TRUE(logger.file());
  EXPECT_EQ(logger.file()->parent_path(), root_);
  // The pattern allows any time but requires the id of this very process.
  const std::regex name("zelvik-worker-\\d{8}T\\d{6}Z-" + std::to_string(::getpid()) + "\\.log");
  EXPECT_TRUE(std::regex_match(logger.file()->filename().string(), name))
      << logger.file()->filename();
}

// In each case the logger must still accept records although it has no file. The linked target has
// to keep its content, which shows that the link was not followed for writing.
TEST_F(LogFileTest, FallsBackToStandardErrorWhenNoFileCanBeMade) {
  std::ofstream(root_ / "plain") << "x";
  const fs::path target = root_ / "target";
  std::ofstream(target) << "keep";
  fs::create_directory(root_ / "links");
  fs::create_symlink(target, root_ / "links" / "zelvik-worker.log");
  const std::pair<const char*, Vars> cases[] = {
      {"no directory at all", {}},
      {"log directory is a regular file", {{"ZELVIK_LOG_DIR", (root_ / "plain").string()}}},
      {"parent is a regular file", {{"ZELVIK_LOG_DIR", (root_ / "plain" / "logs").string()}}},
      {"log file is a symbolic link", {{"ZELVIK_LOG_DIR", (root_ / "links").string()}}},
  };
  for (const auto& [what, vars] : cases) {
    SCOPED_TRACE(what);
    auto logger = Logger::open("zelvik-worker.log", fake_environment(vars));
    EXPECT_EQ(logger.file(), std::nullopt);
    EXPECT_TRUE(logger.enabled("zelvik_worker", LogLevel::Info));
  }
  EXPECT_EQ(read(target), "keep");
}

// Runs `body` with the standard error stream sent to a file and returns what was written.
std::string capture_stderr(const fs::path& into, const std::function<void()>& body) {
  // Text buffered before the switch belongs to the original stream, so it is flushed while
  // descriptor 2 still points there.
  std::fflush(stderr);
  // This duplicate is the only way back to the original stream once descriptor 2 has been
  // redirected.
  const int saved = ::dup(2);
  const int file = ::open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(saved, 0);
  EXPECT_GE(file, 0);
  ::dup2(file, 2);
  ::close(file);
  body();
  // Anything still buffered has to reach the file before descriptor 2 is restored, or it would be
  // missing from the result.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::ifstream in(into, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Objects planted at the log file's or the log folder's path by someone else (or by accident):
// none of them is written, none of them holds the program up, and one warning on the standard
// error stream says why the records go there instead.
TEST_F(LogFileTest, PlantedObjectsAtLogPathsAreRefusedWithOneWarning) {
  // A FIFO without a reader would block an ordinary open for good: end the test instead.
  ::alarm(20);
  constexpr uid_t nobody = 65534;
  // Giving files to another user takes root, so the cases that need it are skipped for other
  // users.
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    // Plants the object under `dir` and returns the log folder to use.
    std::function<fs::path(const fs::path& dir)> plant;
    // Text that the warning must contain, so that a refusal for some other reason does not pass.
    const char* reason;
    bool needs_root = false;
  };
  const fs::path outside = root_ / "outside.txt";
  // Set by the one case that opens a reader, then checked, closed and reset to -1 by the loop
  // below.
  int fifo_reader = -1;
  const Case cases[] = {
      {"FIFO at the file's path",
       [](const fs::path& dir) {
         EXPECT_EQ(::mkfifo((dir / "zelvik-worker.log").c_str(), 0600), 0);
         return dir;
       },
       "is a FIFO"},
      {"FIFO with a reader at the file's path",
       [&](const fs::path& dir) {
         EXPECT_EQ(::mkfifo((dir / "zelvik-worker.log").c_str(), 0600), 0);
         // O_NONBLOCK lets the reader open without waiting for a writer. With a reader present,
         // even a non-blocking open for writing succeeds, so the refusal has to come from the type
         // of the file and not from a failed open.
         fifo_reader = ::open((dir / "zelvik-worker.log").c_str(), O_RDONLY | O_NONBLOCK);
         EXPECT_GE(fifo_reader, 0);
         return dir;
       },
       "is a FIFO"},
      {"folder at the file's path",
       [](const fs::path& dir) {
         fs::create_directory(dir / "zelvik-worker.log");
         return dir;
       },
       "is a folder"},
      {"symbolic link to a file of the user's",
       [&](const fs::path& dir) {
         fs::create_symlink(outside, dir / "zelvik-worker.log");
         return dir;
       },
       "is a symbolic link"},
      {"second name of a file of the user's",
       [&](const fs::path& dir) {
         // A hard link is a regular file with the user's own ownership; only the link count of 2
         // tells it from an ordinary log file.
         EXPECT_EQ(::link(outside.c_str(), (dir / "zelvik-worker.log").c_str()), 0);
         return dir;
       },
       "has 2 links"},
      {"file of another user",
       [&](const fs::path& dir) {
         std::ofstream(dir / "zelvik-worker.log") << "theirs";
         EXPECT_EQ(::chown((dir / "zelvik-worker.log").c_str(), nobody, nobody), 0);
         return dir;
       },
       "belongs to another user (uid 65534)", true},
      {"log folder writable by everyone",
       [](const fs::path& dir) {
         // The mode is set in a separate step because the umask of 022 would strip the write bits
         // for group and others when the folder is created.
         fs::create_directory(dir / "logs");
         ::chmod((dir / "logs").c_str(), 0777);
         return dir / "logs";
       },
       "can be written by other users (mode 0777)"},
      {"log folder writable by its group",
       [](const fs::path& dir) {
         fs::create_directory(dir / "logs");
         ::chmod((dir / "logs").c_str(), 0770);
         return dir / "logs";
       },
       "can be written by other users (mode 0770)"},
      {"log folder of another user",
       [&](const fs::path& dir) {
         fs::create_directory(dir / "logs");
         ::chmod((dir / "logs").c_str(), 0700);
         EXPECT_EQ(::chown((dir / "logs").c_str(), nobody, nobody), 0);
         return dir / "logs";
       },
       "belongs to another user (uid 65534)", true},
      {"log folder is a symbolic link to a folder",
       [](const fs::path& dir) {
         // The real folder lies beside the link so that the loop can check that no log file was
         // created through it.
         fs::create_directory(dir / "real");
         fs::create_directory_symlink(dir / "real", dir / "logs");
         return dir / "logs";
       },
       "is a symbolic link, not a folder"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !root) continue;  // only root can give a file away
    // The outside file is written anew for each case, so a change made in one case cannot affect
    // the next.
    std::ofstream(outside, std::ios::trunc) << "keep";
    // The index grows only for cases that run, and each of them gets an empty folder of its own.
    const fs::path dir = root_ / ("case" + std::to_string(index++));
    fs::create_directory(dir);
    const fs::path log_dir = c.plant(dir);
    std::optional<std::filesystem::path> file;
    // Opening, writing and closing the logger all happen inside the capture, because the warning
    // is expected as well as the record.
    const std::string err = capture_stderr(root_ / "stderr.txt", [&] {
      auto logger = Logger::open("zelvik-worker.log",
                                 fake_environment({{"ZELVIK_LOG_DIR", log_dir.string()}}));
      file = logger.file();
      logger.write("zelvik_worker", LogLevel::Info, "a record");
    });
    EXPECT_EQ(file, std::nullopt);
    const std::string warning = "WARN  zelvik_core::util::log] Not logging to " +
                                (log_dir / "zelvik-worker.log").string() + ": ";
    EXPECT_NE(err.find(warning), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_NE(err.find("records go to standard error instead\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;  // the warning and the record
    EXPECT_NE(err.find("zelvik_worker] a record\n"), std::string::npos) << err;
    // Nothing was written anywhere else.
    EXPECT_EQ(read(outside), "keep");
    if (fifo_reader >= 0) {
      char byte = 0;
      // read returns 0 when no writer has the FIFO open and -1 when one has it open without data;
      // a positive result would mean that something was written into it.
      EXPECT_LE(::read(fifo_reader, &byte, 1), 0);
      ::close(fifo_reader);
      fifo_reader = -1;
    }
    const fs::path planted = dir / "zelvik-worker.log";
    // is_regular_file follows links, hence the extra test for a symbolic link. What remains is the
    // second name of the outside file, which holds "keep", or the other user's file, which holds
    // "theirs".
    if (fs::is_regular_file(planted) && !fs::is_symlink(planted)) {
      const std::string kept = read(planted);
      EXPECT_TRUE(kept == "keep" || kept == "theirs") << kept;
    }
    // Where the log folder is the case folder itself, the planted object sits at this path and may
    // exist. In the other cases a file here would mean that the refused folder was used.
    EXPECT_FALSE(fs::exists(log_dir / "zelvik-worker.log") && log_dir != dir);
    EXPECT_FALSE(fs::exists(dir / "real" / "zelvik-worker.log"));
  }
  ::alarm(0);
}

// No log folder at all is a plain setting: records go to standard error without a word.
TEST_F(LogFileTest, NoLogFolderFallsBackSilently) {
  const std::string err = capture_stderr(root_ / "stderr.txt", [] {
    auto logger = Logger::open("zelvik-worker.log", fake_environment({}));
    EXPECT_EQ(logger.file(), std::nullopt);
  });
  EXPECT_EQ(err, "");
}

// A folder readable by others is still private enough for a log, and a link among the parents
// (a home folder often is one) is followed.
TEST_F(LogFileTest, ReadableFolderAndLinkedParentAreUsed) {
  fs::create_directories(root_ / "real" / "logs");
  ::chmod((root_ / "real" / "logs").c_str(), 0755);
  fs::create_directory_symlink(root_ / "real", root_ / "home");
  const auto env = fake_environment({{"ZELVIK_LOG_DIR", (root_ / "home" / "logs").string()}});
  auto logger = Logger::open("zelvik-worker.log", env);
  ASSERT_EQ(logger.file(), root_ / "home" / "logs" / "zelvik-worker.log");
  logger.write("zelvik_worker", LogLevel::Warn, "kept");
  // Read through the real path, which shows that the record went through the linked parent into
  // the actual folder.
  EXPECT_NE(read(root_ / "real" / "logs" / "zelvik-worker.log").find("kept"), std::string::npos);
}

TEST_F(LogFileTest, FilterAndStyleVariables) {
  const auto dir = root_.string();
  {
    auto logger = Logger::open(
        "override.log",
        fake_environment({{"ZELVIK_LOG_DIR", dir}, {"ZELVIK_LOG", "zelvik_worker=debug"}}));
    // The variable replaces the default filter instead of adding to it: Debug now passes for
    // zelvik_worker, while Info for zelvik_core, which the default lets through, is dropped.
    logger.write("zelvik_worker::worker", LogLevel::Debug, "debug kept");
    logger.write("zelvik_core", LogLevel::Info, "core dropped");
  }
  const std::string overridden = read(root_ / "override.log");
  EXPECT_NE(overridden.find("DEBUG zelvik_worker::worker] debug kept"), std::string::npos);
  EXPECT_EQ(overridden.find("core dropped"), std::string::npos);
  {
    auto logger = Logger::open("plain.log", fake_environment({{"ZELVIK_LOG_DIR", dir}}));
    logger.write("zelvik_worker", LogLevel::Warn, "no colour");
    auto coloured = Logger::open(
        "colour.log", fake_environment({{"ZELVIK_LOG_DIR", dir}, {"ZELVIK_LOG_STYLE", "always"}}));
    coloured.write("zelvik_worker", LogLevel::Warn, "colour");
  }
  // The escape character begins each colour sequence, so looking for that one byte tells plain
  // output from coloured.
  EXPECT_EQ(read(root_ / "plain.log").find('\x1b'), std::string::npos);
  EXPECT_NE(read(root_ / "colour.log").find('\x1b'), std::string::npos);
}

// The formatted text starts at the level, without the time or the opening bracket. Levels are
// padded to five characters, so "WARN" is followed by two spaces, and with colour the padding lies
// inside the coloured part.
TEST(LogRecord, LayoutWithIndentedContinuationLines) {
  struct Case {
    LogLevel level;
    const char* target;
    const char* message;
    bool colour;
    const char* line;
  };
  const Case cases[] = {
      {LogLevel::Info, "ofx::entry", "loading", false, "INFO  ofx::entry] loading"},
      {LogLevel::Error, "t", "a\nb", false, "ERROR t] a\n    b"},
      {LogLevel::Warn, "t", "a\n", false, "WARN  t] a"},  // no empty line after the record
      {LogLevel::Debug, "t", "", false, "DEBUG t] "},
      {LogLevel::Warn, "t", "x", true, "\x1b[33mWARN \x1b[0m t] x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_log_record(c.level, c.target, c.message, c.colour), c.line) << c.message;
  }
}

TEST_F(LogFileTest, SharedOnlyNamingIgnoresThePerProcessSwitch) {
  const auto env =
      fake_environment({{"ZELVIK_LOG_DIR", root_.string()}, {"ZELVIK_LOG_PER_PROCESS", "1"}});
  auto logger = Logger::open("zelvik-ofx-host.log", env, LogFileNaming::SharedOnly);
  EXPECT_EQ(logger.file(), root_ / "zelvik-ofx-host.log");
  // The same environment with the default naming does honour the switch, so the plain name above
  // is due to SharedOnly alone.
  auto per_process = Logger::open("zelvik-worker.log", env);
  ASSERT_TRUE(per_process.file());
  EXPECT_NE(per_process.file()->filename(), "zelvik-worker.log");
}

TEST_F(LogFileTest, ProcessWideLoggerLogsNothingBeforeInstall) {
  // This holds only while nothing in this process has installed a logger, so a test that installs
  // one must not run earlier in the same process.
  EXPECT_FALSE(log_enabled("zelvik_worker", LogLevel::Error));
  log_error("zelvik_worker", "dropped {}", 1);  // must not crash
  install_logger(
      Logger::open("global.log", fake_environment({{"ZELVIK_LOG_DIR", root_.string()}})));
  log_info("zelvik_worker::worker", "Worker ready with protocol version {}", 11);
  EXPECT_NE(read(root_ / "global.log")
                .find("INFO  zelvik_worker::worker] Worker ready with protocol version 11\n"),
            std::string::npos);
  // A second logger is dropped, its file closed, while the first keeps working.
  EXPECT_FALSE(install_logger_if_absent(
      Logger::open("second.log", fake_environment({{"ZELVIK_LOG_DIR", root_.string()}}))));
  // Opening the second logger already created its file, even though the logger is then dropped.
  // The file must exist but stay empty.
  EXPECT_TRUE(fs::exists(root_ / "second.log"));
  log_warn("zelvik_worker", "still {}", "first");
  EXPECT_NE(read(root_ / "global.log").find("WARN  zelvik_worker] still first\n"),
            std::string::npos);
  EXPECT_EQ(read(root_ / "second.log"), "");
  // The logger on standard error is installed before TearDown removes the folder that holds
  // global.log.
  install_logger(Logger::to_stderr(fake_environment({})));
}

}  // namespace
}  // namespace zelvik::core
