#pragma once
// A picture of our own (a preset thumbnail) uploaded for the toolkit to draw.

#include <cstdint>
#include <string>

namespace zelvik::gui {

class ThumbnailTexture {
 public:
  virtual ~ThumbnailTexture() = default;
  // The toolkit's texture id for this frame; ask again every frame it is drawn.
  virtual void* texture_id() = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace zelvik::gui
