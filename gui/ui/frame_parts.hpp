#pragma once
// Where the window's current frame spends its time, part by part, for the log of slow frames:
// the application names the parts of its frame (a panel, a view's drawing), the shell clears
// them as a frame begins and names them beside a slow frame's own figures. One frame at a time,
// on the window's thread.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace zelvik::gui::ui {

// Adds `ms` of wall time, `cpu_ms` of it on the window thread's processor time, to the part
// `name` of the current frame (a part named twice sums its times).
void add_frame_part(std::string_view name, double ms, double cpu_ms);
// The window thread's processor time so far, in milliseconds.
double thread_cpu_ms();
// Forgets the parts named so far (a new frame begins).
void clear_frame_parts();
// The current frame's parts of half a millisecond or more, "name 12.3 (cpu 2.0), other 4.5 (cpu
// 4.4)", in the order they were first named.
std::string frame_parts_text();

// What the driver had still to run ahead of the frame's own submission, from the labels of the
// device's unfinished submissions (oldest first) and the frame's label: those before the frame's
// last one, each name once in the order it first came, with a count when it came more than
// once ("engine image upload, lens view x2"); empty when the frame's own is not among them or
// nothing came before it.
std::string queue_ahead_text(const std::vector<std::string>& unfinished,
                             std::string_view frame_label);

// Times the scope it lives in as the part `name`.
class FramePartTimer {
 public:
  explicit FramePartTimer(std::string_view name)
      : name_(name), start_(std::chrono::steady_clock::now()), cpu_start_(thread_cpu_ms()) {}
  FramePartTimer(const FramePartTimer&) = delete;
  FramePartTimer& operator=(const FramePartTimer&) = delete;
  ~FramePartTimer() {
    add_frame_part(
        name_,
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
            .count(),
        thread_cpu_ms() - cpu_start_);
  }

 private:
  std::string_view name_;
  std::chrono::steady_clock::time_point start_;
  double cpu_start_;
};

}  // namespace zelvik::gui::ui
