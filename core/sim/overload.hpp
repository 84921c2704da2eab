#pragma once
// Builds one visitor from several lambdas, for std::visit over the model's variants.

namespace zelvik::core {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace zelvik::core
