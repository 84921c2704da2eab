#pragma once
// Wakes the frame loop when the host channel has something to read (or has closed), so a
// request is handled promptly even while the window is idle and draws nothing.

#include <atomic>
#include <functional>
#include <thread>

namespace zelvik::gui {

class HostWatcher {
 public:
  // `wake` is called from the watcher's thread; the fd stays owned by the caller.
  HostWatcher(int fd, std::function<void()> wake);
  ~HostWatcher();  // stops and joins the thread
  HostWatcher(const HostWatcher&) = delete;
  HostWatcher& operator=(const HostWatcher&) = delete;

  // The frame has read the channel: watch it again.
  void rearm();

 private:
  void run();

  int fd_;
  std::function<void()> wake_;
  int stop_fd_ = -1;
  int rearm_fd_ = -1;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace zelvik::gui
