/*
 * Supplies the fallback MIME type, used by both the member initializer and the field table.
 */
#include "corvane-core/contributions/contribution_record.hpp"

namespace corvane::core::contributions {

std::string default_mime_type() { return "application/octet-stream"; }

}  // namespace corvane::core::contributions
