/*
 * Sums wall and processor time per named part of a frame, and turns that list, or a list of
 * unfinished submissions, into log text. add_frame_part fills a per-thread list that
 * frame_parts_text reads and clear_frame_parts empties, so all three must run on the same thread
 * to see the same parts. queue_ahead_text works on its arguments alone.
 */
#include "gui/ui/frame_parts.hpp"

#include <fmt/format.h>

#include <time.h>

#include <algorithm>
#include <vector>

namespace zelvik::gui::ui {
namespace {

struct Part {
  std::string name;
  double ms = 0.0;
  double cpu_ms = 0.0;
};

// A frame names a handful of parts; more than this many distinct names are summed as "other".
constexpr std::size_t kMaxParts = 32;

std::vector<Part>& parts() {
  thread_local std::vector<Part> list;
  return list;
}

}  // namespace

double thread_cpu_ms() {
  timespec t{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return 0.0;
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

void add_frame_part(std::string_view name, double ms, double cpu_ms) {
  auto& list = parts();
  auto it = std::find_if(list.begin(), list.end(), [&](const Part& p) { return p.name == name; });
  if (it == list.end()) {
    // A new name past the limit is renamed and looked up again, so the list holds at most 33
    // entries: 32 names and "other".
    if (list.size() >= kMaxParts) name = "other";
    it = std::find_if(list.begin(), list.end(), [&](const Part& p) { return p.name == name; });
    if (it == list.end()) it = list.insert(list.end(), Part{std::string(name), 0.0, 0.0});
  }
  it->ms += ms;
  it->cpu_ms += cpu_ms;
}

void clear_frame_parts() {
  parts().clear();
}

std::string frame_parts_text() {
  std::string text;
  for (const Part& p : parts()) {
    if (p.ms < 0.5) continue;  // what took no time says nothing
    if (!text.empty()) text += ", ";
    text += fmt::format("{} {:.1f} (cpu {:.1f})", p.name, p.ms, p.cpu_ms);
  }
  return text;
}

std::string queue_ahead_text(const std::vector<std::string>& unfinished,
                             std::string_view frame_label) {
  const auto own = std::find(unfinished.rbegin(), unfinished.rend(), frame_label);
  if (own == unfinished.rend()) return {};
  // base() points one past the found element, so stepping back gives a forward iterator to it: for
  // {"a", "b", "a", "f"} and the label "f", the loop counts a, b, a and the text is "a x2, b".
  const auto end = own.base() - 1;  // the frame's own submission
  std::vector<std::pair<std::string_view, int>> counts;
  for (auto it = unfinished.begin(); it != end; ++it) {
    auto seen =
        std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == *it; });
    if (seen == counts.end())
      counts.emplace_back(*it, 1);
    else
      ++seen->second;
  }
  std::string text;
  for (const auto& [name, count] : counts) {
    if (!text.empty()) text += ", ";
    text += count > 1 ? fmt::format("{} x{}", name, count) : std::string(name);
  }
  return text;
}

}  // namespace zelvik::gui::ui
