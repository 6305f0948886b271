#pragma once

#include "corvane-core/config/compression_config.hpp"

namespace corvane::compression {

// The engine's settings are the configuration's [compression] section.
using CompressionConfig = core::config::CompressionConfig;

}  // namespace corvane::compression
