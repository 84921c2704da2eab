#include "gui/ui/font_data.hpp"

// The font files are placed in the program's read-only data by the assembler, so the build
// needs no generated source of a megabyte.
#define ZELVIK_EMBED(name, file)                                              \
  asm(".section .rodata\n"                                                    \
      ".global " #name "_begin\n"                                             \
      ".global " #name "_end\n"                                               \
      ".balign 16\n" #name "_begin:\n"                                        \
      ".incbin \"" file "\"\n" #name "_end:\n"                                \
      ".byte 0\n"                                                             \
      ".previous\n");                                                         \
  extern "C" const unsigned char name##_begin[];                              \
  extern "C" const unsigned char name##_end[];

ZELVIK_EMBED(zelvik_inter_regular, ZELVIK_INTER_DIR "/Inter-Regular.otf")
ZELVIK_EMBED(zelvik_inter_bold, ZELVIK_INTER_DIR "/Inter-Bold.otf")
ZELVIK_EMBED(zelvik_inter_semibold, ZELVIK_INTER_DIR "/Inter-SemiBold.otf")

namespace zelvik::gui::ui {

FontData inter_regular() {
  return {zelvik_inter_regular_begin,
          static_cast<std::size_t>(zelvik_inter_regular_end - zelvik_inter_regular_begin)};
}
FontData inter_bold() {
  return {zelvik_inter_bold_begin,
          static_cast<std::size_t>(zelvik_inter_bold_end - zelvik_inter_bold_begin)};
}
FontData inter_semibold() {
  return {zelvik_inter_semibold_begin,
          static_cast<std::size_t>(zelvik_inter_semibold_end - zelvik_inter_semibold_begin)};
}

}  // namespace zelvik::gui::ui
