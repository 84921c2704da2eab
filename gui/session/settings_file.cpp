/*
 * Converts the session settings to JSON text and back, and loads and saves that text below the
 * data directory. Writing and reading share the same key and name tables, so a value's place in a
 * table is part of the format. A load goes from the capped file read to the parser, whose decoders
 * throw Unusable on the first bad value; the parser turns that into no result and the loader into
 * defaults. A save builds the whole text before it replaces the file. Loading and saving report no
 * failure to the caller, and no settings are kept here between calls.
 */
#include "gui/session/settings_file.hpp"

#include <array>
#include <set>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/app_data_dir.hpp"
#include "core/util/atomic_file.hpp"
#include "core/util/capped_read.hpp"
#include "gui/session/lenient_json.hpp"

namespace zelvik::gui {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Each name stands at the index of its enumerator: reading casts the index to the enum and writing
// indexes the table with the enum's value. "light" at 1 is EditorTheme::Light. An enumerator added
// without a name here would make the writer read past the end.
constexpr std::array<const char*, 2> kThemes{"dark", "light"};
constexpr std::array<const char*, 4> kSortFields{"name", "author", "element_count", "created"};
constexpr std::array<const char*, 2> kSortDirections{"ascending", "descending"};
constexpr std::array<const char*, 5> kDisplayTransforms{"raw", "gamma22", "gamma24", "gamma26",
                                                        "ocio"};

// The order is also the record's order in array form, and the indexes passed to member below count
// along it. In [1, "dark"] the theme is element 1, just as kTopKeys[1] is "theme".
constexpr std::array<const char*, 4> kTopKeys{"version", "theme", "browser", "ocio"};
constexpr std::array<const char*, 5> kBrowserKeys{
    "custom_root_path", "selected_dir", "selected_preset", "sort_field", "sort_direction"};
constexpr std::array<const char*, 4> kOcioKeys{"display_transform", "source_color_space", "display",
                                               "view"};

using lenient_json::member;
using lenient_json::optional_text;
using lenient_json::Unusable;

// Absent and null both mean no choice, but an unknown text spoils the whole file through the
// exception. The comparison is exact, case included, so "Light" is unknown.
template <typename Enum, std::size_t N>
std::optional<Enum> optional_enum(const Json* value, const std::array<const char*, N>& names) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw Unusable{};
  const std::string& text = value->get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (text == names[i]) return static_cast<Enum>(i);
  }
  throw Unusable{};
}

template <typename Enum, std::size_t N>
OrderedJson enum_json(const std::optional<Enum>& value, const std::array<const char*, N>& names) {
  if (!value) return nullptr;
  return names[static_cast<std::size_t>(*value)];
}

OrderedJson text_json(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

// A missing or null part gives the defaults, and so does each missing member within it; a bad
// member throws and so discards the other parts as well.
BrowserSessionSettings decode_browser(const Json* value) {
  BrowserSessionSettings b;
  if (value == nullptr || value->is_null()) return b;
  if (!value->is_object() && !value->is_array()) throw Unusable{};
  b.custom_root_path = optional_text(member(*value, 0, kBrowserKeys[0]));
  b.selected_dir = optional_text(member(*value, 1, kBrowserKeys[1]));
  b.selected_preset = optional_text(member(*value, 2, kBrowserKeys[2]));
  b.sort_field = optional_enum<PresetSortField>(member(*value, 3, kBrowserKeys[3]), kSortFields);
  b.sort_direction =
      optional_enum<PresetSortDirection>(member(*value, 4, kBrowserKeys[4]), kSortDirections);
  return b;
}

OcioSessionSettings decode_ocio(const Json* value) {
  OcioSessionSettings o;
  if (value == nullptr || value->is_null()) return o;
  if (!value->is_object() && !value->is_array()) throw Unusable{};
  o.display_transform =
      optional_enum<DisplayTransform>(member(*value, 0, kOcioKeys[0]), kDisplayTransforms);
  o.source_color_space = optional_text(member(*value, 1, kOcioKeys[1]));
  o.display = optional_text(member(*value, 2, kOcioKeys[2]));
  o.view = optional_text(member(*value, 3, kOcioKeys[3]));
  return o;
}

std::optional<std::filesystem::path> data_dir(const core::EnvLookup& env) {
  return core::app_data_dir(env);
}

}  // namespace

std::filesystem::path gui_session_path(const std::filesystem::path& data_dir) {
  return data_dir / "config" / "gui-session.json";
}

std::string path_text(const std::filesystem::path& path) {
  // The serialiser's replacement of invalid sequences, read back as text.
  const std::string quoted =
      Json(path.native()).dump(-1, ' ', false, Json::error_handler_t::replace);
  // Parsing removes the quotes and escapes the dump added, so a quote or backslash in the path
  // comes back as one character.
  return Json::parse(quoted).get<std::string>();
}

std::string gui_session_text(const GuiSessionSettings& s) {
  // The ordered type keeps keys as they are inserted, where the plain one would sort them by name,
  // so the order of these assignments is the order in the file.
  OrderedJson browser = OrderedJson::object();
  browser[kBrowserKeys[0]] = text_json(s.browser.custom_root_path);
  browser[kBrowserKeys[1]] = text_json(s.browser.selected_dir);
  browser[kBrowserKeys[2]] = text_json(s.browser.selected_preset);
  browser[kBrowserKeys[3]] = enum_json(s.browser.sort_field, kSortFields);
  browser[kBrowserKeys[4]] = enum_json(s.browser.sort_direction, kSortDirections);
  OrderedJson ocio = OrderedJson::object();
  ocio[kOcioKeys[0]] = enum_json(s.ocio.display_transform, kDisplayTransforms);
  ocio[kOcioKeys[1]] = text_json(s.ocio.source_color_space);
  ocio[kOcioKeys[2]] = text_json(s.ocio.display);
  ocio[kOcioKeys[3]] = text_json(s.ocio.view);
  OrderedJson top = OrderedJson::object();
  top[kTopKeys[0]] = s.version;
  top[kTopKeys[1]] = enum_json(s.theme, kThemes);
  top[kTopKeys[2]] = std::move(browser);
  top[kTopKeys[3]] = std::move(ocio);
  // The default error handler throws on invalid UTF-8; settings with such bytes in a path must
  // still be saved.
  return top.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::optional<GuiSessionSettings> parse_gui_session(std::string_view text) {
  // The parser keeps the last of two equal keys; the file is unusable instead.
  bool duplicate = false;
  // One set for each object still open, the innermost last. Equal keys in different objects are
  // therefore fine, while in {"ocio": {"view": "a", "view": "b"}} the second insert into the inner
  // set fails.
  std::vector<std::set<std::string>> keys;
  const Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) {
          duplicate = true;
        }
        break;
      default:
        break;
    }
    return true;
  };
  // With exceptions off, a syntax error or trailing text yields a discarded value instead of a
  // throw.
  const Json root = Json::parse(text.begin(), text.end(), watch, false);
  if (root.is_discarded() || duplicate) return std::nullopt;
  try {
    if (!root.is_object() && !root.is_array()) return std::nullopt;
    GuiSessionSettings s;
    if (const Json* version = member(root, 0, kTopKeys[0]); version != nullptr) {
      // 1.0 is a float and -1 is signed, so both are refused, as is a null version; a version left
      // out counts as 1.
      if (!version->is_number_unsigned()) return std::nullopt;
      // Compared at 64 bits: 4294967297 cut to 32 bits would become 1 and be accepted.
      const auto v = version->get<std::uint64_t>();
      if (v != 1) return std::nullopt;
      s.version = 1;
    }
    s.theme = optional_enum<EditorTheme>(member(root, 1, kTopKeys[1]), kThemes);
    s.browser = decode_browser(member(root, 2, kTopKeys[2]));
    s.ocio = decode_ocio(member(root, 3, kTopKeys[3]));
    return s;
  } catch (const Unusable&) {
    return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

GuiSessionSettings load_gui_session_file(const std::filesystem::path& path) {
  const auto bytes = core::read_regular_file(path, kMaxGuiSessionBytes, false);
  if (!bytes) return {};
  return parse_gui_session({reinterpret_cast<const char*>(bytes->data()), bytes->size()})
      .value_or(GuiSessionSettings{});
}

void save_gui_session_file(const std::filesystem::path& path, const GuiSessionSettings& settings) {
  std::error_code error;
  // Folders that already exist are no error. The error code keeps a failure from throwing, and the
  // save is then given up.
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return;
  const std::string text = gui_session_text(settings);
  (void)core::write_file_atomically(
      path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

GuiSessionSettings load_gui_session(const core::EnvLookup& env) {
  const auto dir = data_dir(env);
  if (!dir) return {};
  return load_gui_session_file(gui_session_path(*dir));
}

GuiSessionSettings load_gui_session() {
  return load_gui_session(core::process_environment());
}

void save_gui_session(const GuiSessionSettings& settings, const core::EnvLookup& env) {
  const auto dir = data_dir(env);
  if (!dir) return;
  save_gui_session_file(gui_session_path(*dir), settings);
}

void save_gui_session(const GuiSessionSettings& settings) {
  save_gui_session(settings, core::process_environment());
}

}  // namespace zelvik::gui
