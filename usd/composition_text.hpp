#pragma once
// How composition issues read in the errors and issue lists of the scene import.

#include <string>
#include <vector>

#include "platform/usd/stage.hpp"

namespace zelvik::usd::scene {

// "[" the issues' texts, separated by ", ", "]".
std::string format_composition_issues(const std::vector<CompositionError>& issues);
// "composition: " followed by the list: the message of a stage refused for its composition.
std::string composition_failure_message(const std::vector<CompositionError>& issues);

}  // namespace zelvik::usd::scene
