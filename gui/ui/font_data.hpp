#pragma once
// The faces compiled into the program: Inter, and the fall-backs for what Inter lacks.

#include <cstddef>

namespace zelvik::gui::ui {

struct FontData {
  const unsigned char* bytes;
  std::size_t size;
};

FontData inter_regular();
FontData inter_bold();
FontData inter_semibold();
FontData dejavu_sans();   // symbols, arrows, box drawing and more
FontData cjk_fallback();  // Chinese, Japanese and Korean

}  // namespace zelvik::gui::ui
