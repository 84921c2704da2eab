/*
 * Builds display text by putting a prefix for the error's kind before the message; the path
 * appears for Scene errors alone, the kind that carries one.
 */
#include "usd/scene_error.hpp"

#include <fmt/format.h>

namespace zelvik::usd::scene {

std::string SceneError::display() const {
  switch (kind) {
    case Kind::Reader:
      return fmt::format("USD reader: {}", message);
    case Kind::InvalidRequest:
      return fmt::format("invalid USD request: {}", message);
    case Kind::Scene:
      return fmt::format("USD scene {}: {}", path, message);
    case Kind::InvalidData:
      return fmt::format("invalid USD data: {}", message);
  }
  return message;
}

}  // namespace zelvik::usd::scene
