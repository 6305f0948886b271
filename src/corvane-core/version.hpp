/*
 * Fixed version, name and description texts of the service, inline so that all includers share one
 * definition.
 */
#pragma once

#include <string_view>

namespace corvane::core {

inline constexpr std::string_view kServiceVersion = "0.7.61";
inline constexpr std::string_view kServiceName = "corvane";
inline constexpr std::string_view kServiceDescription =
    "Semantic provenance and attribution layer — braids, PROV-O, fair credit";

}  // namespace corvane::core
