#pragma once
// The one error value of the USD scene import, with its display texts.

#include <string>

namespace zelvik::usd::scene {

struct SceneError {
  enum class Kind {
    Reader,          // thread, channel and timing failures
    InvalidRequest,  // rejected requests and arguments
    Scene,           // the stage could not be opened or read; carries the scene path
    InvalidData,     // stage content that the readers cannot use
  };
  Kind kind = Kind::Reader;
  std::string path;  // Scene only
  std::string message;

  static SceneError reader(std::string message) { return {Kind::Reader, {}, std::move(message)}; }
  static SceneError invalid_request(std::string message) {
    return {Kind::InvalidRequest, {}, std::move(message)};
  }
  static SceneError scene(std::string path, std::string message) {
    return {Kind::Scene, std::move(path), std::move(message)};
  }
  static SceneError invalid_data(std::string message) {
    return {Kind::InvalidData, {}, std::move(message)};
  }

  std::string display() const;
  bool operator==(const SceneError&) const = default;
};

}  // namespace zelvik::usd::scene
