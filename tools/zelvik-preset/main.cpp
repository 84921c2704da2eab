// zelvik-preset: seal a render-preset JSON file into a preset container, or print a container.
//
//   zelvik-preset seal INPUT.json OUTPUT.zelvik [--epoch SECONDS] [--author TEXT]
//                      [--description TEXT] [--embed OUTPUT.cpp] [--thumbnail PICTURE.jpg]
//   zelvik-preset print FILE.zelvik

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/zelvik-preset/preset_tool.hpp"

namespace {

using namespace zelvik;

// Turns the command line into calls to the preset tool functions. The main function picks a
// command and passes on the remaining arguments; seal gathers options, builds the container in
// memory and then writes it, while print reads one file and shows its description. Exit codes are
// 0 for success, 1 for a failed operation and 2 for wrong usage.
int usage() {
  std::fputs(
      "usage: zelvik-preset seal INPUT.json OUTPUT.zelvik [--epoch SECONDS] [--author TEXT]\n"
      "                          [--description TEXT] [--embed OUTPUT.cpp] [--thumbnail "
      "PICTURE.jpg]\n"
      "       zelvik-preset print FILE.zelvik\n",
      stderr);
  return 2;
}

int error(const std::string& message) {
  std::fprintf(stderr, "zelvik-preset: %s\n", message.c_str());
  return 1;
}

int seal(const std::vector<std::string_view>& args) {
  if (args.size() < 2) return usage();
  const std::string input(args[0]);
  const std::string output(args[1]);
  std::string embed;
  std::optional<core::Thumbnail> thumbnail;
  core::PresetMetadata metadata;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The current time is the default save time; --epoch replaces it, which gives a repeatable one.
  core::OffsetDateTime when = tools::offset_date_time_from_unix(now.tv_sec, now.tv_nsec);
  for (std::size_t i = 2; i < args.size(); i += 2) {
    // Options come in name and value pairs, so a name with nothing after it shows usage. A
    // repeated option keeps its last value, except that --epoch and --thumbnail values are each
    // checked as they are met.
    if (i + 1 >= args.size()) return usage();
    const std::string value(args[i + 1]);
    if (args[i] == "--epoch") {
      char* end = nullptr;
      const long long seconds = std::strtoll(value.c_str(), &end, 10);
      // Rejects an empty value, where nothing was parsed, and trailing text: "12x" stops at the x.
      if (end == value.c_str() || *end != '\0') return error("--epoch needs whole seconds");
      when = tools::offset_date_time_from_unix(seconds, 0);
    } else if (args[i] == "--author") {
      metadata.author_name = value;
    } else if (args[i] == "--description") {
      metadata.description = value;
    } else if (args[i] == "--embed") {
      embed = value;
    } else if (args[i] == "--thumbnail") {
      auto jpeg = tools::read_file_capped(value);
      if (!jpeg) return error(jpeg.error());
      auto picture = core::decode_thumbnail_jpeg(*jpeg);
      if (!picture) return error(value + ": " + picture.error());
      thumbnail = std::move(*picture);
    } else {
      return usage();
    }
  }
  auto json = tools::read_file_capped(input);
  if (!json) return error(json.error());
  auto container = tools::seal_render_preset_json(
      std::string_view(reinterpret_cast<const char*>(json->data()), json->size()), metadata, when,
      thumbnail);
  if (!container) return error(input + ": " + container.error());
  // The container goes out before the embedded source, so if the second write fails the container
  // file remains.
  if (auto ok = tools::write_file_atomically(output, *container); !ok) return error(ok.error());
  if (!embed.empty()) {
    const std::string source = tools::embedded_container_source(*container);
    const auto* p = reinterpret_cast<const std::uint8_t*>(source.data());
    if (auto ok = tools::write_file_atomically(embed, {p, source.size()}); !ok) {
      return error(ok.error());
    }
  }
  return 0;
}

int print(const std::vector<std::string_view>& args) {
  if (args.size() != 1) return usage();
  const std::string path(args[0]);
  auto bytes = tools::read_file_capped(path);
  if (!bytes) return error(bytes.error());
  auto text = tools::describe_preset_file(*bytes);
  if (!text) return error(path + ": " + text.error());
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fputc('\n', stdout);
  // Output may still sit in the buffer, so flushing here lets a write error such as a full disk
  // show in the exit code.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  // The views point into argv, which lasts as long as the program. With no arguments after the
  // command the list is empty, and each command checks its own count.
  const std::vector<std::string_view> args(argv + 2, argv + argc);
  if (command == "seal") return seal(args);
  if (command == "print") return print(args);
  return usage();
}
