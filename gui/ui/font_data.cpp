/*
 * Embeds five font files in the binary at build time and hands each out as a pointer and a byte
 * count. The macro emits assembly that puts a file between a begin and an end label, and declares
 * both as C symbols; each accessor subtracts the two to get the size. The bytes are static
 * read-only data, so callers must not write to or free them.
 */
#include "gui/ui/font_data.hpp"

// The font files are placed in the program's read-only data by the assembler, so the build
// needs no generated source of a megabyte.
#define ZELVIK_EMBED(name, file)                 \
  asm(".section .rodata\n"                       \
      ".global " #name                           \
      "_begin\n"                                 \
      ".global " #name                           \
      "_end\n"                                   \
      ".balign 16\n" #name                       \
      "_begin:\n"                                \
      ".incbin \"" file "\"\n" #name             \
      "_end:\n"                                  \
      ".byte 0\n"                                \
      ".previous\n");                            \
  extern "C" const unsigned char name##_begin[]; \
  extern "C" const unsigned char name##_end[];

// Each use must stand at file scope, and the path must be a string literal, since it is joined
// into the assembly text.
ZELVIK_EMBED(zelvik_inter_regular, ZELVIK_INTER_DIR "/Inter-Regular.otf")
ZELVIK_EMBED(zelvik_inter_bold, ZELVIK_INTER_DIR "/Inter-Bold.otf")
ZELVIK_EMBED(zelvik_inter_semibold, ZELVIK_INTER_DIR "/Inter-SemiBold.otf")
ZELVIK_EMBED(zelvik_dejavu_sans, ZELVIK_DEJAVU_FILE)
ZELVIK_EMBED(zelvik_cjk_fallback, ZELVIK_CJK_FALLBACK_FILE)

namespace zelvik::gui::ui {

// The zero byte the macro adds comes after the end label, so the size does not count it.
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
FontData dejavu_sans() {
  return {zelvik_dejavu_sans_begin,
          static_cast<std::size_t>(zelvik_dejavu_sans_end - zelvik_dejavu_sans_begin)};
}
FontData cjk_fallback() {
  return {zelvik_cjk_fallback_begin,
          static_cast<std::size_t>(zelvik_cjk_fallback_end - zelvik_cjk_fallback_begin)};
}

}  // namespace zelvik::gui::ui
