#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane::integration::discovery {

// The method or capability names a peer lists in a JSON answer: the strings
// of "methods" (else "capabilities") of the answer's "result" (else of the
// answer itself), or "domain.method" for every string under an object
// "domains"; sorted byte-wise, duplicates removed. A "methods" member that is
// not an array stops the search for "capabilities".
[[nodiscard]] std::vector<std::string> extract_capabilities(const nlohmann::json& document);

}  // namespace corvane::integration::discovery
