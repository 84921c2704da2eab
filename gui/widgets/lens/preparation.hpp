#pragma once
// The lens view's GPU resources are slow to build on some drivers, so they are built on a
// thread of their own when a session opens; the frame shows "Preparing GPU kernels" until the
// one message arrives, then installs the resources.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "gui/widgets/lens/pipeline.hpp"

namespace zelvik::gui::lens {

inline constexpr const char* preparing_notice = "Preparing GPU kernels";
inline constexpr const char* preparation_failed_notice =
    "Failed to initialize the editor GPU view pipelines";

enum class GpuViewPhase { Preparing, Ready, Failed };

class LensViewPreparation {
 public:
  // The building itself, on the calling thread: the one route by which both the editor's
  // preparation thread and this class's own thread make the resources. Never throws.
  static std::expected<std::shared_ptr<LensViewResources>, std::string> build(
      gpu::Device device, gpu::TextureFormat target_format);
  // Starts building for `device` with the GUI target's colour format.
  LensViewPreparation(gpu::Device device, gpu::TextureFormat target_format);
  // Waits for the thread; resources it built after the session gave up are released.
  ~LensViewPreparation();
  LensViewPreparation(const LensViewPreparation&) = delete;
  LensViewPreparation& operator=(const LensViewPreparation&) = delete;

  // Once per frame: Preparing until the thread is done, then Ready or Failed for good.
  GpuViewPhase poll();
  // Blocks until the thread is done.
  GpuViewPhase wait();
  // The resources once Ready.
  std::shared_ptr<LensViewResources> resources() const;
  const std::string& failure() const { return failure_; }

 private:
  struct Slot {
    std::mutex mutex;
    bool done = false;
    std::shared_ptr<LensViewResources> resources;
    std::string error;
  };
  std::shared_ptr<Slot> slot_;
  std::thread thread_;
  GpuViewPhase phase_ = GpuViewPhase::Preparing;
  std::shared_ptr<LensViewResources> resources_;
  std::string failure_;
};

}  // namespace zelvik::gui::lens
