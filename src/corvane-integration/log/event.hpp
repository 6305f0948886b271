#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "corvane-core/trace/level.hpp"

namespace corvane::integration::log {

// One structured log event: its target (the module that emits it), its
// message and named fields, written as one line by the process's logger:
//   <target>: <message> key=value key=value
// Field values are written as given; callers pick their display or debug form.
using Field = std::pair<std::string_view, std::string>;
using Level = core::trace::Level;

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// The line an event becomes, without the logger's time stamp and level.
[[nodiscard]] std::string event_text(std::string_view target, std::string_view message,
                                     std::initializer_list<Field> fields);

}  // namespace corvane::integration::log
