#include "ofx-plugin/plugins/zelvik/log.hpp"

#include "core/util/app_data_dir.hpp"
#include "core/util/log_file.hpp"

namespace zelvik::ofx_plugin {

std::optional<std::filesystem::path> app_logs_dir() {
  auto dir = core::app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "logs";
}

void init_plugin_logging(std::string_view file_name) {
  try {
    // A second load in the same process opens its file too, then drops it: records keep going
    // through the first logger.
    core::install_logger_if_absent(core::Logger::open(file_name, core::process_environment(),
                                                      core::LogFileNaming::SharedOnly));
  } catch (...) {
    // Logging is never a reason to fail the load.
  }
}

void init_plugin_logging_default() {
  init_plugin_logging(kHostLogFileName);
}

}  // namespace zelvik::ofx_plugin
