/*
 * Joins the "tsmk" prefix to a role's debug text.
 */
#include "corvane-query/provo_export_role.hpp"

namespace corvane::query {

std::string provo_role_text(const core::agents::AgentRole& role) { return "tsmk:" + role.debug(); }

}  // namespace corvane::query
