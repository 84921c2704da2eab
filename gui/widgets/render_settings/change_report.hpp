#pragma once
// The render settings panel and its windows report their edits as the other panels do.

#include "gui/widgets/change_report.hpp"

namespace zelvik::gui::render_settings {

using widgets::ChangeReport;
using widgets::PreviewUpdate;

}  // namespace zelvik::gui::render_settings
