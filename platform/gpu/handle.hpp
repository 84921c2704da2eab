// Base of the object handles: a shared reference to the object behind it. Copies are cheap and
// name the same object; an empty (default) handle names none.
#pragma once

#include <memory>

namespace zelvik::gpu {

template <typename Impl>
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  explicit operator bool() const { return impl_ != nullptr; }
  // Equal when both name the same object.
  bool operator==(const Handle&) const = default;
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 protected:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelvik::gpu
