/*
 * Checks how the data folder, the log folder and the log file name follow from environment
 * variables. Both folder functions take the same fake environment built from a map, so the real
 * variables of the process play no part, and the results show when the log folder follows the data
 * folder and when it goes its own way. The file name tests pass in a fixed time and process id,
 * which makes the expected names exact.
 */
#include "core/util/app_data_dir.hpp"

#include <gtest/gtest.h>

#include "core/util/log_file.hpp"
#include "core/util/tests/fake_environment.hpp"

namespace zelvik::core {
namespace {

using testing::fake_environment;
using Vars = std::map<std::string, std::string>;

struct DirCase {
  const char* name;
  Vars vars;
  // No value means that no folder can be derived, which is a different result from a relative path
  // such as the one an empty HOME gives.
  std::optional<std::string> data_dir;
  std::optional<std::string> log_dir;
};

TEST(AppDataDir, FirstRuleThatAppliesWins) {
  const DirCase cases[] = {
      {"app dir used unchanged",
       {{"ZELVIK_APP_DIR", "/tmp/x"}, {"HOME", "/home/u"}},
       "/tmp/x",
       "/tmp/x/logs"},
      {"empty app dir is skipped",
       {{"ZELVIK_APP_DIR", ""}, {"XDG_DATA_HOME", "/d"}},
       "/d/ZelvikStudio",
       "/d/ZelvikStudio/logs"},
      {"xdg base gets the program folder",
       {{"XDG_DATA_HOME", "/d/"}, {"HOME", "/home/u"}},
       "/d/ZelvikStudio",
       "/d/ZelvikStudio/logs"},
      {"empty xdg falls back to home",
       {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}},
       "/home/u/.local/share/ZelvikStudio",
       "/home/u/.local/share/ZelvikStudio/logs"},
      {"empty home gives a relative path",
       {{"HOME", ""}},
       ".local/share/ZelvikStudio",
       ".local/share/ZelvikStudio/logs"},
      {"bytes that are not text still count",
       {{"ZELVIK_APP_DIR", "/tmp/\xff"}},
       "/tmp/\xff",
       "/tmp/\xff/logs"},
      {"nothing set", {}, std::nullopt, std::nullopt},
      {"log dir wins over data dir",
       {{"ZELVIK_LOG_DIR", "/var/l"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/ZelvikStudio",
       "/var/l"},
      {"log dir without any data dir", {{"ZELVIK_LOG_DIR", "/var/l"}}, std::nullopt, "/var/l"},
      {"empty log dir falls back to data dir",
       {{"ZELVIK_LOG_DIR", ""}, {"ZELVIK_APP_DIR", "/tmp/x"}},
       "/tmp/x",
       "/tmp/x/logs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto env = fake_environment(c.vars);
    const auto data = app_data_dir(env);
    const auto logs = log_directory(env);
    // The path is turned into an optional string first, so a missing result is compared like any
    // other value and is never dereferenced.
    EXPECT_EQ(data ? std::optional<std::string>(data->string()) : std::nullopt, c.data_dir);
    EXPECT_EQ(logs ? std::optional<std::string>(logs->string()) : std::nullopt, c.log_dir);
  }
}

// The value is compared as text, neither trimmed nor read as a number: "01" and "1 " leave the
// switch off.
TEST(LogFileName, PerProcessOnlyForExactlyOne) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true}, {"true", false}, {"01", false},         {"1 ", false},
      {"", false}, {" 1", false},   {std::nullopt, false},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    Vars vars;
    // An unset variable must stay out of the map, because the fake lookup reports an empty string
    // as a variable that is set.
    if (value) vars["ZELVIK_LOG_PER_PROCESS"] = *value;
    EXPECT_EQ(per_process_log_requested(fake_environment(vars)), expected);
  }
}

TEST(LogFileName, SharedAndPerProcessForms) {
  using namespace std::chrono;
  // 2026-12-14T03:08:13Z
  const auto at = sys_days{year{2026} / 12 / 14} + hours{3} + minutes{8} + seconds{13};
  // Every field here has one digit, so the expected 20010102T040506Z shows the padding with zeros.
  const auto early = sys_days{year{2001} / 1 / 2} + hours{4} + minutes{5} + seconds{6};
  EXPECT_EQ(log_file_name("zelvik-worker.log", false, at, 4711), "zelvik-worker.log");
  EXPECT_EQ(log_file_name("zelvik-worker.log", true, at, 4711),
            "zelvik-worker-20261214T030813Z-4711.log");
  // Fractions of a second are cut off, not rounded: 04:05:06.999 still gives 040506.
  EXPECT_EQ(log_file_name("zelvik-worker.log", true, early + milliseconds{999}, 7),
            "zelvik-worker-20010102T040506Z-7.log");
  EXPECT_EQ(log_file_name("zelvik-ofx-host.log", true, at, 1),
            "zelvik-ofx-host-20261214T030813Z-1.log");
  // Same second, different processes: different files.
  EXPECT_NE(log_file_name("zelvik-worker.log", true, at, 100),
            log_file_name("zelvik-worker.log", true, at, 101));
}

}  // namespace
}  // namespace zelvik::core
