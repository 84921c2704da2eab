#include "tools/zelvik-preset/preset_tool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/model/container.hpp"
#include "core/model/json.hpp"

namespace zelvik::tools {

namespace {

std::string errno_text(const std::string& what, const std::filesystem::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

// Our own JSON text, indented for reading.
std::expected<nlohmann::ordered_json, std::string> reparse(const std::string& compact) {
  auto value = nlohmann::ordered_json::parse(compact, nullptr, false);
  if (value.is_discarded()) return std::unexpected(std::string("JSON writer produced bad text"));
  return value;
}

template <class T>
std::expected<nlohmann::ordered_json, std::string> as_json(const T& value) {
  auto text = core::write_json(value);
  if (!text) return std::unexpected(text.error().message);
  return reparse(*text);
}

nlohmann::ordered_json thumbnail_summary(const std::optional<core::Thumbnail>& t) {
  if (!t) return nullptr;
  return nlohmann::ordered_json{{"width", t->width}, {"height", t->height}};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_file_capped(
    const std::filesystem::path& path, std::uintmax_t max_bytes) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected("cannot read " + path.string() + ": " + ec.message());
  if (size > max_bytes) return std::unexpected(path.string() + " is too large for a preset file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errno_text("cannot open", path));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (in.gcount() != static_cast<std::streamsize>(bytes.size())) {
    return std::unexpected("cannot read " + path.string() + ": file changed while reading");
  }
  return bytes;
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> bytes) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(temp.data());
  if (fd < 0) return std::unexpected(errno_text("cannot create a temporary file for", path));
  auto fail = [&](const std::string& what) -> std::expected<void, std::string> {
    const std::string message = errno_text(what, path);
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(message);
  };
  // New files get the usual 0666 less the umask, as an ordinary create would.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd, 0666 & ~mask) != 0) return fail("cannot set permissions of");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return fail("cannot write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("cannot flush");
  if (::close(fd) != 0) {
    const std::string message = errno_text("cannot close", path);
    ::unlink(temp.c_str());
    return std::unexpected(message);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string message = errno_text("cannot replace", path);
    ::unlink(temp.c_str());
    return std::unexpected(message);
  }
  return {};
}

core::OffsetDateTime offset_date_time_from_unix(std::int64_t seconds, std::uint32_t nanoseconds) {
  using namespace std::chrono;
  const sys_seconds t{std::chrono::seconds{seconds}};
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const sys_days new_year{ymd.year() / January / 1};
  const auto since_midnight = t - day;
  const hh_mm_ss<std::chrono::seconds> hms{since_midnight};
  core::OffsetDateTime out;
  out.year = static_cast<int>(ymd.year());
  out.day_of_year = static_cast<std::uint16_t>((day - new_year).count() + 1);
  out.hour = static_cast<std::uint8_t>(hms.hours().count());
  out.minute = static_cast<std::uint8_t>(hms.minutes().count());
  out.second = static_cast<std::uint8_t>(hms.seconds().count());
  out.nanosecond = nanoseconds;
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> seal_render_preset_json(
    std::string_view json, const core::PresetMetadata& metadata, const core::OffsetDateTime& when) {
  auto render = core::read_json<core::RenderPreset>(json);
  if (!render) return std::unexpected("invalid render preset: " + render.error().to_string());
  core::Preset preset = core::preset_from(*render);
  preset.metadata = metadata;
  auto bytes = core::write_preset_file(preset, when);
  if (!bytes) return std::unexpected(core::preset_error_display(bytes.error()));
  // What we write must read back as the same render preset.
  auto back = core::read_preset_container(*bytes);
  if (!back) {
    return std::unexpected("written container does not read back: " +
                           core::preset_error_display(back.error()));
  }
  if (core::render_preset_of(*back) != *render) {
    return std::unexpected(std::string("written container reads back differently"));
  }
  return std::move(*bytes);
}

std::string embedded_container_source(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 6 + 512);
  out +=
      "// Generated by zelvik-preset from the built-in preset source. Do not edit.\n"
      "#include \"assets/presets/builtin_preset.hpp\"\n\n"
      "namespace zelvik::assets {\n\nnamespace {\n\n"
      "alignas(16) const std::uint8_t kContainer[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out += (i % 16 == 0) ? "\n    " : " ";
    out += "0x";
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
    out += ',';
  }
  out +=
      "\n};\n\n}  // namespace\n\n"
      "std::span<const std::uint8_t> builtin_preset_container() { return kContainer; }\n\n"
      "}  // namespace zelvik::assets\n";
  return out;
}

std::expected<std::string, std::string> describe_preset_file(std::span<const std::uint8_t> bytes) {
  auto preset = core::read_preset_container(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  if (!preset) return std::unexpected(core::preset_error_display(preset.error()));
  auto body = as_json(core::render_preset_of(*preset));
  if (!body) return std::unexpected(body.error());

  nlohmann::ordered_json out;
  auto header = core::read_preset_header(bytes);
  if (!header) return std::unexpected(core::preset_error_display(header.error()));
  if (*header) {
    auto header_json = as_json((*header)->header);
    if (!header_json) return std::unexpected(header_json.error());
    out["layout"] = "container";
    out["header"] = std::move(*header_json);
    out["thumbnail"] = thumbnail_summary((*header)->thumbnail);
  } else {
    auto metadata = as_json(preset->metadata);
    auto gui_state = as_json(preset->gui_state);
    if (!metadata) return std::unexpected(metadata.error());
    if (!gui_state) return std::unexpected(gui_state.error());
    out["layout"] = "legacy";
    out["metadata"] = std::move(*metadata);
    out["gui_state"] = std::move(*gui_state);
    out["thumbnail"] = thumbnail_summary(preset->thumbnail);
  }
  out["body"] = std::move(*body);
  return out.dump(2);
}

}  // namespace zelvik::tools
