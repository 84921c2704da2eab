/*
 * Builds the lens view's GPU resources on a worker thread and hands them to the frame loop without
 * blocking it. The worker fills a shared slot under its mutex, setting `done` last. `poll` then
 * moves the result out once and settles the phase for good.
 */
#include "gui/widgets/lens/preparation.hpp"

#include <exception>

#include "core/util/log.hpp"

namespace zelvik::gui::lens {

// An exception becomes the same error value as a failed `create`; escaping from the worker thread
// it would end the process.
std::expected<std::shared_ptr<LensViewResources>, std::string> LensViewPreparation::build(
    gpu::Device device, gpu::TextureFormat target_format) {
  try {
    return LensViewResources::create(std::move(device), target_format);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

LensViewPreparation::LensViewPreparation(gpu::Device device, gpu::TextureFormat target_format)
    : slot_(std::make_shared<Slot>()) {
  thread_ = std::thread([slot = slot_, device, target_format]() mutable {
    std::shared_ptr<LensViewResources> built;
    std::string error;
    auto made = build(device, target_format);
    if (made)
      built = std::move(*made);
    else
      error = made.error();
    // Taken only after the build, so a `poll` in the meantime never waits for the build itself.
    std::lock_guard lock(slot->mutex);
    slot->resources = std::move(built);
    slot->error = std::move(error);
    slot->done = true;
  });
}

LensViewPreparation::~LensViewPreparation() {
  if (thread_.joinable()) thread_.join();
}

GpuViewPhase LensViewPreparation::poll() {
  // A settled phase must return here: the slot was emptied on success, so reading it again would
  // look like a failure.
  if (phase_ != GpuViewPhase::Preparing) return phase_;
  std::lock_guard lock(slot_->mutex);
  if (!slot_->done) return phase_;
  if (slot_->resources) {
    resources_ = std::move(slot_->resources);
    phase_ = GpuViewPhase::Ready;
    core::log_record("zelvik_gui::app", core::LogLevel::Info,
                     "Editor GPU view pipelines are ready");
  } else {
    failure_ = slot_->error;
    phase_ = GpuViewPhase::Failed;
    core::log_record("zelvik_gui::app", core::LogLevel::Error,
                     std::string(preparation_failed_notice) + ": " + failure_);
  }
  return phase_;
}

// After the join `done` is set, so this `poll` always settles the phase.
GpuViewPhase LensViewPreparation::wait() {
  if (thread_.joinable()) thread_.join();
  return poll();
}

std::shared_ptr<LensViewResources> LensViewPreparation::resources() const {
  return resources_;
}

}  // namespace zelvik::gui::lens
