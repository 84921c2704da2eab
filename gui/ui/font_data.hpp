#pragma once
// The Inter faces compiled into the program.

#include <cstddef>

namespace zelvik::gui::ui {

struct FontData {
  const unsigned char* bytes;
  std::size_t size;
};

FontData inter_regular();
FontData inter_bold();
FontData inter_semibold();

}  // namespace zelvik::gui::ui
