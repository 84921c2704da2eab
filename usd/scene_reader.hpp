#pragma once
// The scene reader: one thread per open scene, named "zelvik-usd", the only owner of its
// composed stage. Host threads talk to it through a handle; every exchange waits at most a
// fixed time, and a reader that stopped answering is reported, never waited on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "usd/scene_error.hpp"
#include "usd/scene_query.hpp"
#include "usd/stage_info.hpp"

namespace zelvik::usd::scene {

struct SceneReaderOptions {
  std::vector<std::string> search_paths;  // asset resolver search directories, absolute, in order
  bool load_payloads = true;
  bool strict_composition = true;  // a stage with composition errors is refused
};

// Shared by all readers of one plug-in instance: a refresh on any of them makes the others
// reopen their stage at their next request.
using RevisionCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
inline RevisionCounter make_revision_counter() {
  return std::make_shared<std::atomic<std::uint64_t>>(0);
}

struct SceneIdentity {
  std::uint64_t reader_id = 0;
  std::uint64_t revision = 0;
  bool operator==(const SceneIdentity&) const = default;
};

// Knobs for tests and diagnostics; the plug-in keeps the defaults.
struct ReaderTuning {
  std::chrono::milliseconds exchange_timeout{30000};
  // Called on the reader thread before each open of the stage, and after each query has been
  // evaluated (before its revision is checked).
  std::function<void()> before_open;
  std::function<void()> after_query;
};

namespace detail {
struct ReaderLink;
}

// The handle a plug-in instance keeps. After a failed exchange it is gone for good and answers
// every request at once with an error; dropping it lets the thread end.
class SceneReader {
 public:
  SceneReader(SceneReader&&) noexcept;
  SceneReader& operator=(SceneReader&&) noexcept;
  ~SceneReader();

  const std::string& scene_path() const { return scene_path_; }  // canonical
  bool connected() const { return link_ != nullptr; }

 private:
  SceneReader(std::string scene_path, std::unique_ptr<detail::ReaderLink> link);
  friend struct detail::ReaderLink;
  friend std::expected<SceneReader, SceneError> spawn_scene_reader(const std::string&,
                                                                   const SceneReaderOptions&,
                                                                   RevisionCounter, ReaderTuning);
  std::string scene_path_;
  std::unique_ptr<detail::ReaderLink> link_;
};

// Resolves the scene path, starts the thread and waits for its first open.
std::expected<SceneReader, SceneError> spawn_scene_reader(const std::string& scene_path,
                                                          const SceneReaderOptions& options,
                                                          RevisionCounter revision,
                                                          ReaderTuning tuning = {});

std::expected<StageInfo, SceneError> request_scene_info(SceneReader& reader);
// The query is validated here, then copied into the request.
std::expected<QueryResult, SceneError> query_scene_at_time(SceneReader& reader,
                                                           const SceneQuery& query,
                                                           std::optional<double> time);
// Drops the stage, advances the revision counter and opens the scene again.
std::expected<SceneIdentity, SceneError> refresh_scene(SceneReader& reader);

// The open procedure of the reader thread: open, compose every prim, refuse composition
// errors when strict.
std::expected<SceneStage, SceneError> open_scene_stage(const std::string& scene_path,
                                                       const SceneReaderOptions& options);

// Reader threads still running in this process, handles dropped or not.
int running_scene_reader_threads();
// Joins the threads of dropped handles; each ends once its current request is served. For
// the plug-in's unload, so that no reader runs once the library is gone.
void join_retired_scene_readers();

}  // namespace zelvik::usd::scene
