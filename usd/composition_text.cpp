/*
 * Joins composition errors into one bracketed line: two issues read "[a, b]" and an empty list
 * reads "[]".
 */
#include "usd/composition_text.hpp"

namespace zelvik::usd::scene {

std::string format_composition_issues(const std::vector<CompositionError>& issues) {
  std::string out = "[";
  for (std::size_t i = 0; i < issues.size(); ++i) {
    if (i) out += ", ";
    out += format_composition_error(issues[i]);
  }
  out += "]";
  return out;
}

std::string composition_failure_message(const std::vector<CompositionError>& issues) {
  return "composition: " + format_composition_issues(issues);
}

}  // namespace zelvik::usd::scene
