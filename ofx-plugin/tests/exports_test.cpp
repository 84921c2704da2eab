// The plug-in binary shows a host its two OpenFX entry points and nothing else: every other
// symbol would be shared with the host's process, where it could take the place of a symbol of
// the host or of another plug-in, or be taken over by one.
#include <dlfcn.h>
#include <elf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zelvik::test {
namespace {

const char* const kModule = ZELVIK_OFX_MODULE;

struct DynamicSymbol {
  std::string name;
  unsigned type = 0;
  unsigned binding = 0;
};

template <class T>
std::optional<T> read_at(const std::vector<char>& bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// The symbols a 64-bit ELF object defines in its dynamic symbol table (what a loader resolves
// against), or none when the file does not read as one.
std::optional<std::vector<DynamicSymbol>> defined_dynamic_symbols(const std::vector<char>& bytes) {
  const auto header = read_at<Elf64_Ehdr>(bytes, 0);
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_shentsize != sizeof(Elf64_Shdr)) {
    return std::nullopt;
  }
  auto section = [&](std::size_t index) {
    return read_at<Elf64_Shdr>(bytes, header->e_shoff + index * sizeof(Elf64_Shdr));
  };
  std::vector<DynamicSymbol> symbols;
  bool found = false;
  for (std::size_t i = 0; i < header->e_shnum; ++i) {
    const auto table = section(i);
    if (!table) return std::nullopt;
    if (table->sh_type != SHT_DYNSYM) continue;
    found = true;
    const auto strings = section(table->sh_link);
    if (!strings || table->sh_entsize != sizeof(Elf64_Sym)) return std::nullopt;
    for (std::size_t at = 0; at + sizeof(Elf64_Sym) <= table->sh_size; at += sizeof(Elf64_Sym)) {
      const auto sym = read_at<Elf64_Sym>(bytes, table->sh_offset + at);
      if (!sym || sym->st_name >= strings->sh_size) return std::nullopt;
      if (sym->st_shndx == SHN_UNDEF) continue;
      const unsigned binding = ELF64_ST_BIND(sym->st_info);
      if (binding == STB_LOCAL) continue;
      const std::size_t name_at = strings->sh_offset + sym->st_name;
      if (name_at >= bytes.size()) return std::nullopt;
      const char* name = bytes.data() + name_at;
      const std::size_t length = strnlen(name, bytes.size() - name_at);
      symbols.push_back({std::string(name, length), ELF64_ST_TYPE(sym->st_info), binding});
    }
  }
  if (!found) return std::nullopt;
  return symbols;
}

TEST(PluginExports, OnlyTheTwoEntryPointsAreDynamicSymbols) {
  std::ifstream in(kModule, std::ios::binary);
  ASSERT_TRUE(in) << kModule;
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
  const auto symbols = defined_dynamic_symbols(bytes);
  ASSERT_TRUE(symbols) << kModule << " has no readable dynamic symbol table";
  std::set<std::string> names;
  std::string listing;
  for (const auto& s : *symbols) {
    names.insert(s.name);
    listing += s.name + "\n";
    if (s.name.starts_with("Ofx")) {
      EXPECT_EQ(s.type, STT_FUNC) << s.name;
      EXPECT_EQ(s.binding, STB_GLOBAL) << s.name;
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"OfxGetNumberOfPlugins", "OfxGetPlugin"}))
      << symbols->size() << " defined dynamic symbols:\n"
      << listing.substr(0, 4000);
}

TEST(PluginExports, TheLoaderFindsTheEntryPointsAndNoInternals) {
  void* module = ::dlopen(kModule, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  EXPECT_NE(::dlsym(module, "OfxGetNumberOfPlugins"), nullptr);
  EXPECT_NE(::dlsym(module, "OfxGetPlugin"), nullptr);
  // zelvik::ipc::raw_channel(), from a library linked into the plug-in.
  EXPECT_EQ(::dlsym(module, "_ZN6zelvik3ipc11raw_channelEv"), nullptr);
  ::dlclose(module);
}

}  // namespace
}  // namespace zelvik::test
