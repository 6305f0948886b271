#pragma once

#include <cstdio>
#include <string>

namespace corvane::service::cli {

// Writes the whole text to `f` and flushes it; a failed write changes
// nothing, the command's exit code stands.
void write_all(std::FILE* f, const std::string& text);

// The `capabilities` command: the report on standard output in one write; 0.
int run_capabilities();

// The `socket` command: the resolved socket path on standard output; 0.
int run_socket();

}  // namespace corvane::service::cli
