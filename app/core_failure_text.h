// What the window says when the core did not start. The helper's refusal may
// carry the core's own last output after a line break (English, with
// terminal colour codes): that belongs in the log, never in the view.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/model/models.h"

namespace korvale {

// `raw` on one line: line breaks and tabs become one blank, every other
// control character (and the terminal escape sequence it begins) goes.
std::string WithoutControlCharacters(std::string_view raw);

// The user's text for a failed start: `raw` itself when it is a plain
// sentence; when it carries the core's output, a sentence that points at
// what the user can change: the custom rules when the core refused a route
// rule while `settings` has some in use, otherwise the node and the settings.
std::string CoreStartFailureText(std::string_view raw, const Settings& settings);

}  // namespace korvale
