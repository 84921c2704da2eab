// zelvik-ofx-host: loads an OpenFX bundle, prints its description or renders one frame into an
// OpenEXR file.
#include "tools/ofx-host/src/host.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace zelvik::ofx_host;

// main prints this to stderr after the reason when parse fails; an error found later by run prints
// only its message. Values in parentheses are what an option falls back to when it isn't given.
constexpr const char* kUsage = R"(usage:
  zelvik-ofx-host describe <bundle> [options]
  zelvik-ofx-host render <bundle> --output <file.exr> [--preview <file.png>] [options]

options:
  --context NAME               context to describe and instantiate (OfxImageEffectContextGeneral)
  --withhold SUITE             answer fetchSuite for SUITE with null (repeatable)
  --param NAME=V[,V...]        set a parameter of the instance (text for string parameters)
  --key NAME@TIME=V[,V...]     add a key to a numeric parameter (repeatable)
  --change NAME                send instance-changed for NAME after the parameters are set
  --clip NAME=FILE[:DEPTH[:COMPONENTS]]
                               feed an image file into a clip; DEPTH byte|short|half|float,
                               COMPONENTS rgba|rgb|alpha
  --time T                     render time (0)
  --render-scale SX,SY         render scale (1,1)
  --project-size W,H           project size (1920,1080)
  --project-offset X,Y         project offset (0,0)
  --pixel-aspect A             project pixel aspect ratio (1)
  --bounds X1,Y1,X2,Y2         Output image bounds (the region of definition)
  --window X1,Y1,X2,Y2         render window (the bounds)
  --row-bytes N                Output row bytes, negative for top-down rows (packed)
  --draft                      offer a draft render
  --frames A-B                 render: the frames A to B as one shot on one instance
                               (begin-sequence, a render per frame, end-sequence); the
                               Output of each frame goes to --output with its run of '#'
                               replaced by the frame number (out.####.exr), without --output
                               nothing is written
  --preview FILE.png           render: also write an 8-bit sRGB view of the Output, exposed so
                               its brightest half percent of values is white
  --instance                   describe: also create an instance, apply --param, --key and
                               --change, and print each parameter's value and enabled state
)";

// Everything parse reads from the command line; run only reads it. The vectors keep repeated
// options in the order given, but run works through them kind by kind: params, keys, clips, then
// changes. A --change written before a --param therefore still takes effect after it.
struct Args {
  std::string command;
  std::string bundle;
  std::string output;
  std::string preview;
  // Used by the plain describe path, which calls describe_in_context itself. The instance paths
  // read the context from instance.context instead, so --context has to set both.
  std::string context = kOfxImageEffectContextGeneral;
  std::vector<std::string> withheld;
  std::vector<std::pair<std::string, std::string>> params;
  struct Key {
    std::string name;
    double time = 0;
    std::vector<double> values;
  };
  std::vector<Key> keys;
  std::vector<std::string> changes;
  std::vector<std::pair<std::string, std::string>> clips;
  InstanceOptions instance;
  RenderOptions render;
  bool instance_state = false;
  // Being set at all is what sends a render to run_frames instead of the single render, and what
  // makes --output optional.
  std::optional<std::pair<double, double>> frames;
};

// Splits at commas and requires every field to be a complete number: "1,2.5" gives {1, 2.5}, while
// "", "1,,2" and "1x" give nullopt. With count 0 any length from one upwards is accepted;
// otherwise the length must match exactly.
std::optional<std::vector<double>> parse_numbers(const std::string& text, std::size_t count = 0) {
  std::vector<double> out;
  std::size_t start = 0;
  // The <= is deliberate: after a trailing comma start equals text.size(), so one more empty field
  // is parsed and refused. Without it "1,2," would pass as two numbers. When no comma is left,
  // start becomes size + 1 and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    double v = 0;
    const char* b = text.data() + start;
    const char* e = text.data() + end;
    auto [ptr, ec] = std::from_chars(b, e, v);
    // from_chars stops at the first character it can't use, so ptr must reach the end of the field
    // for the whole field to count as a number.
    if (ec != std::errc() || ptr != e) return std::nullopt;
    out.push_back(v);
    start = end + 1;
  }
  if (count != 0 && out.size() != count) return std::nullopt;
  return out;
}

// The numbers are parsed as doubles and then narrowed through saturate_int, in the order x1, y1,
// x2, y2 of OfxRectI. Fewer or more than four fields give nullopt.
std::optional<OfxRectI> parse_rect(const std::string& text) {
  auto v = parse_numbers(text, 4);
  if (!v) return std::nullopt;
  return OfxRectI{saturate_int((*v)[0]), saturate_int((*v)[1]), saturate_int((*v)[2]),
                  saturate_int((*v)[3])};
}

// Splits at the first '=', so the value may hold more of them: "label=a=b" gives "label" and
// "a=b". An empty value is allowed, which lets a string parameter be set to empty text; an empty
// name is refused.
std::optional<std::pair<std::string, std::string>> split_assignment(const std::string& text) {
  auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return std::nullopt;
  return std::pair{text.substr(0, eq), text.substr(eq + 1)};
}

// The command and the bundle are positional, and options start at argv[3]. On nullopt the error
// text has been filled in for main to print. A repeated single-valued option overwrites the
// earlier one, while list options add up.
std::optional<Args> parse(int argc, char** argv, std::string& error) {
  Args a;
  if (argc < 3) {
    error = "missing command or bundle";
    return std::nullopt;
  }
  a.command = argv[1];
  a.bundle = argv[2];
  if (a.command != "describe" && a.command != "render") {
    error = fmt::format("unknown command {}", a.command);
    return std::nullopt;
  }
  for (int i = 3; i < argc; ++i) {
    std::string opt = argv[i];
    // Takes the next argument and moves i onto it, so the loop's own ++i then steps past the
    // value. It must be called at most once per option.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    // Records the message and returns nullopt, so that "return bad(...)" leaves parse with the
    // error already set.
    auto bad = [&](const std::string& why) {
      error = fmt::format("{}: {}", opt, why);
      return std::nullopt;
    };
    // The options without a value have to be matched before value() is called, or they would
    // swallow the argument that follows them.
    if (opt == "--instance") {
      a.instance_state = true;
      continue;
    }
    if (opt == "--draft") {
      a.render.draft = 1;
      continue;
    }
    // The value is taken before the option's name is looked up, so an unknown option in last place
    // is reported as needing a value, not as unknown.
    auto v = value();
    if (!v) return bad("needs a value");
    if (opt == "--output") {
      a.output = *v;
    } else if (opt == "--preview") {
      a.preview = *v;
    } else if (opt == "--context") {
      a.context = *v;
      a.instance.context = *v;
    } else if (opt == "--withhold") {
      a.withheld.push_back(*v);
    } else if (opt == "--param") {
      auto kv = split_assignment(*v);
      if (!kv) return bad("expected NAME=VALUE");
      a.params.push_back(*kv);
    } else if (opt == "--key") {
      auto kv = split_assignment(*v);
      // Searches for the last '@' before the '=', so a parameter name may contain '@' itself.
      // "size@12=1,2" becomes name "size", time 12 and values {1, 2}.
      auto at = kv ? kv->first.rfind('@') : std::string::npos;
      if (!kv || at == std::string::npos || at == 0) return bad("expected NAME@TIME=VALUES");
      auto time = parse_numbers(kv->first.substr(at + 1), 1);
      auto values = parse_numbers(kv->second);
      if (!time || !values) return bad("expected NAME@TIME=VALUES");
      a.keys.push_back({kv->first.substr(0, at), (*time)[0], *values});
    } else if (opt == "--change") {
      a.changes.push_back(*v);
    } else if (opt == "--clip") {
      auto kv = split_assignment(*v);
      if (!kv) return bad("expected NAME=FILE");
      a.clips.push_back(*kv);
    } else if (opt == "--time") {
      auto n = parse_numbers(*v, 1);
      if (!n) return bad("expected a number");
      a.render.time = (*n)[0];
    } else if (opt == "--render-scale") {
      auto n = parse_numbers(*v, 2);
      if (!n) return bad("expected SX,SY");
      a.render.render_scale = {(*n)[0], (*n)[1]};
    } else if (opt == "--project-size") {
      auto n = parse_numbers(*v, 2);
      if (!n) return bad("expected W,H");
      a.instance.project_size = std::array<double, 2>{(*n)[0], (*n)[1]};
    } else if (opt == "--project-offset") {
      auto n = parse_numbers(*v, 2);
      if (!n) return bad("expected X,Y");
      a.instance.project_offset = std::array<double, 2>{(*n)[0], (*n)[1]};
    } else if (opt == "--pixel-aspect") {
      auto n = parse_numbers(*v, 1);
      if (!n) return bad("expected a number");
      a.instance.pixel_aspect = (*n)[0];
    } else if (opt == "--bounds") {
      auto r = parse_rect(*v);
      if (!r) return bad("expected X1,Y1,X2,Y2");
      a.render.bounds = *r;
    } else if (opt == "--window") {
      auto r = parse_rect(*v);
      if (!r) return bad("expected X1,Y1,X2,Y2");
      a.render.window = *r;
    } else if (opt == "--frames") {
      // The search starts at index 1 so that the minus sign of a negative first frame isn't taken
      // for the separator: "-10--5" splits at index 3 into -10 and -5.
      const auto dash = v->find('-', 1);
      auto first = dash == std::string::npos ? std::nullopt : parse_numbers(v->substr(0, dash), 1);
      auto last = first ? parse_numbers(v->substr(dash + 1), 1) : std::nullopt;
      // Equal ends are fine and give a single frame. A span above 1e7 is refused with the same
      // message as a reversed range.
      if (!first || !last || (*last)[0] < (*first)[0] || (*last)[0] - (*first)[0] > 1e7) {
        return bad("expected A-B with A <= B");
      }
      a.frames = std::pair{(*first)[0], (*last)[0]};
    } else if (opt == "--row-bytes") {
      auto n = parse_numbers(*v, 1);
      if (!n) return bad("expected a number");
      a.render.row_bytes = saturate_int((*n)[0]);
    } else {
      error = fmt::format("unknown option {}", opt);
      return std::nullopt;
    }
  }
  // A frame range may run without --output, in which case run_frames renders and reports but
  // writes no images.
  if (a.command == "render" && a.output.empty() && !a.frames) {
    error = "render needs --output";
    return std::nullopt;
  }
  return a;
}

// Takes the part after NAME= apart at its colons: "plate.exr:half:rgb" gives the file plate.exr,
// half depth and RGB components. Parts left out keep the defaults of ClipFeedOptions. An unknown
// depth or component word, an empty one, or a fourth part gives nullopt.
std::optional<ClipFeedOptions> clip_options(const std::string& text, std::string& file) {
  ClipFeedOptions o;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = text.find(':', start);
    parts.push_back(
        text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // The loop pushes at least one part even for empty text, so parts[0] exists.
  file = parts[0];
  if (parts.size() > 1) {
    const std::string& d = parts[1];
    if (d == "byte")
      o.depth = kOfxBitDepthByte;
    else if (d == "short")
      o.depth = kOfxBitDepthShort;
    else if (d == "half")
      o.depth = kOfxBitDepthHalf;
    else if (d == "float")
      o.depth = kOfxBitDepthFloat;
    else
      return std::nullopt;
  }
  if (parts.size() > 2) {
    const std::string& c = parts[2];
    if (c == "rgba")
      o.components = kOfxImageComponentRGBA;
    else if (c == "rgb")
      o.components = kOfxImageComponentRGB;
    else if (c == "alpha")
      o.components = kOfxImageComponentAlpha;
    else
      return std::nullopt;
  }
  if (parts.size() > 3) return std::nullopt;
  return o;
}

// Lists the host's action log as it stands at the moment of the call. Callers that want teardown
// included must call it after destroy_instance and unload.
nlohmann::ordered_json actions_json(const Host& host) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& a : host.actions) list.push_back({{"action", a.action}, {"status", a.status}});
  return list;
}

// Both render paths call this before destroy_instance, so their summaries hold the messages
// collected up to the end of rendering.
nlohmann::ordered_json messages_json(const Host& host) {
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  for (const auto& m : host.messages) {
    messages.push_back({{"type", m.type}, {"text", m.text}, {"persistent", m.persistent}});
  }
  return messages;
}

// out.####.exr with frame 12 gives out.0012.exr; a name without '#' gets ".0012" before its
// extension.
std::string frame_file(const std::string& pattern, double time) {
  // Fractional times are rounded to the nearest whole frame with halves away from zero, so 12.5 is
  // named as frame 13.
  const auto frame = static_cast<long long>(std::llround(time));
  const auto hashes = pattern.find('#');
  if (hashes == std::string::npos) {
    const std::filesystem::path path(pattern);
    // The number goes between stem and extension and the directory is kept: "shots/out.exr" at
    // frame 12 becomes "shots/out.0012.exr".
    return (path.parent_path() /
            fmt::format("{}.{:04}{}", path.stem().string(), frame, path.extension().string()))
        .string();
  }
  // Only the first run of '#' is replaced; later ones stay in the name. The run's length is a
  // minimum width: "####" gives 0012 for 12 but 12345 for 12345, and -005 for -5, because the sign
  // counts towards the width.
  const auto run = pattern.find_first_not_of('#', hashes);
  const std::size_t width = (run == std::string::npos ? pattern.size() : run) - hashes;
  return pattern.substr(0, hashes) + fmt::format("{:0{}}", frame, width) +
         (run == std::string::npos ? std::string() : pattern.substr(run));
}

// Renders the range as one sequence and gathers a JSON entry per frame through the callback.
// Returns 0 when no frame reported a problem, 1 for a failed render or damaged guards, 2 for a
// file that couldn't be written. parse has ensured that a.frames is set for this path.
int run_frames(const Args& a, Host& host) {
  nlohmann::ordered_json frames = nlohmann::ordered_json::array();
  int code = 0;
  const auto done = host.render_sequence(
      a.frames->first, a.frames->second, a.render, [&](double time, const RenderResult& r) {
        nlohmann::ordered_json frame{{"time", time},
                                     {"render_status", r.status},
                                     {"guards_intact", r.guards_intact},
                                     {"images_outstanding", r.images_outstanding}};
        if (r.status != kOfxStatOK || !r.guards_intact) code = 1;
        // The file is written inside the callback, while this frame is the host's output; after
        // the sequence there would be no way to give each frame its own file.
        if (r.status == kOfxStatOK && !a.output.empty()) {
          const std::string file = frame_file(a.output, time);
          if (auto written = host.write_output_exr(file); !written) {
            std::cerr << "zelvik-ofx-host: " << written.error().message << "\n";
            code = 2;
          }
          frame["output"] = file;
        }
        frames.push_back(std::move(frame));
      });
  nlohmann::ordered_json summary;
  summary["begin_sequence_status"] = done.begin_status;
  summary["end_sequence_status"] = done.end_status;
  summary["frames"] = std::move(frames);
  summary["frames_failed"] = done.frames_failed;
  summary["messages"] = messages_json(host);
  host.destroy_instance();
  host.unload();
  // Counted after teardown, so actions logged by destroy_instance and unload are included. Only
  // the number is printed here, where the single render lists each action.
  summary["actions_count"] = host.actions.size();
  std::cout << summary.dump(2) << "\n";
  return code;
}

// Opens the bundle, brings up an instance, applies the options and then describes or renders.
// Returns 0 on success, 1 when the plug-in or the render reports failure, and 2 when the bundle,
// an option value or a file is the problem. Results go to stdout as JSON and errors to stderr, so
// stdout can be piped into a parser.
int run(const Args& a) {
  HostOptions options;
  options.withheld_suites.insert(a.withheld.begin(), a.withheld.end());
  auto opened = Host::open(a.bundle, options);
  if (!opened) {
    std::cerr << "zelvik-ofx-host: " << opened.error().message << "\n";
    return 2;
  }
  // A reference into opened, which must stay in scope for as long as host is used.
  Host& host = **opened;
  // An OFX plug-in answers ReplyDefault for an action it doesn't handle itself, so that counts as
  // success as much as OK does.
  auto good = [](OfxStatus s) { return s == kOfxStatOK || s == kOfxStatReplyDefault; };

  if (a.command == "describe" && !a.instance_state) {
    // The && chain stops at the first action that fails. Whatever has been described by then is
    // still printed along with the action list, and only the exit code tells of the failure.
    bool ok =
        good(host.load()) && good(host.describe()) && good(host.describe_in_context(a.context));
    nlohmann::ordered_json j = host.description();
    j["actions"] = actions_json(host);
    std::cout << j.dump(2) << "\n";
    return ok ? 0 : 1;
  }

  OfxStatus st = host.start(a.instance);
  if (!good(st)) {
    std::cout << nlohmann::ordered_json({{"actions", actions_json(host)}}).dump(2) << "\n";
    return 1;
  }
  // The parameter's own kind decides how its text is read. A string parameter gets the text
  // untouched, commas included; anything else must parse as a list of numbers, so "abc" for a
  // numeric parameter leaves set false and ends the run with 2.
  for (const auto& [name, value] : a.params) {
    Param* p = host.param(name);
    bool set = false;
    if (p != nullptr && p->kind == ValueKind::String) {
      set = host.set_param_text(name, value);
    } else if (auto n = parse_numbers(value)) {
      set = host.set_param_numbers(name, *n);
    }
    if (!set) {
      std::cerr << "zelvik-ofx-host: cannot set parameter " << name << " to " << value << "\n";
      return 2;
    }
  }
  for (const auto& key : a.keys) {
    if (!host.set_param_key(key.name, key.time, key.values)) {
      std::cerr << "zelvik-ofx-host: cannot key parameter " << key.name << "\n";
      return 2;
    }
  }
  for (const auto& [clip, feed] : a.clips) {
    std::string file;
    auto o = clip_options(feed, file);
    if (!o) {
      std::cerr << "zelvik-ofx-host: bad clip option " << feed << "\n";
      return 2;
    }
    auto connected = host.connect_clip(clip, file, *o);
    if (!connected) {
      std::cerr << "zelvik-ofx-host: " << connected.error().message << "\n";
      return 2;
    }
  }
  // Sent last, once parameters, keys and clips are in place, so the plug-in reacts to the final
  // state.
  for (const auto& name : a.changes) host.instance_changed(name);
  if (a.command == "describe") {
    nlohmann::ordered_json j = host.description();
    nlohmann::ordered_json state = nlohmann::ordered_json::array();
    for (const auto& p : host.instance()->params.params) {
      nlohmann::ordered_json entry;
      entry["name"] = p->name;
      // A parameter without a known enabled state is printed as disabled.
      entry["enabled"] = host.param_enabled(p->name).value_or(false);
      // Values are evaluated at the host's current time, which matters for a parameter given keys.
      // Parameters of kind None carry no value and get only a name and an enabled state.
      if (p->kind == ValueKind::String)
        entry["value"] = p->text_at(host.current_time);
      else if (p->kind != ValueKind::None)
        entry["value"] = p->numbers_at(host.current_time);
      state.push_back(entry);
    }
    j["instance"] = state;
    // Parameter values have to be read before this point, and the action list after it, so that
    // anything logged during destruction is shown.
    host.destroy_instance();
    j["actions"] = actions_json(host);
    std::cout << j.dump(2) << "\n";
    return 0;
  }
  if (a.frames) return run_frames(a, host);
  RenderResult r = host.render(a.render);
  nlohmann::ordered_json summary;
  summary["render_status"] = r.status;
  summary["frame_varying"] = r.frame_varying;
  summary["guards_intact"] = r.guards_intact;
  summary["images_outstanding"] = r.images_outstanding;
  summary["messages"] = messages_json(host);
  int code = r.status == kOfxStatOK && r.guards_intact ? 0 : 1;
  // The image is written whenever the render status is OK, even with damaged guards, although the
  // exit code is then 1.
  if (r.status == kOfxStatOK) {
    auto written = host.write_output_exr(a.output);
    // The preview is attempted only after the EXR has been written. Reusing written lets the
    // single check below report a failure of either file.
    if (written && !a.preview.empty()) {
      written = write_png_preview(a.preview, host.output()->to_float_rgba());
    }
    if (!written) {
      std::cerr << "zelvik-ofx-host: " << written.error().message << "\n";
      code = 2;
    }
  }
  // The output image and the messages have been used by now; the action list is built after these
  // two calls so that it covers them.
  host.destroy_instance();
  host.unload();
  summary["actions"] = actions_json(host);
  std::cout << summary.dump(2) << "\n";
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  auto args = parse(argc, argv, error);
  if (!args) {
    std::cerr << "zelvik-ofx-host: " << error << "\n" << kUsage;
    return 2;
  }
  // Exceptions end as a message and exit code 2 instead of terminating the process. One source is
  // dump(), which by default throws when a string isn't valid UTF-8, as text coming from a plug-in
  // may be.
  try {
    return run(*args);
  } catch (const std::exception& e) {
    std::cerr << "zelvik-ofx-host: " << e.what() << "\n";
    return 2;
  }
}
