#pragma once

#include <string>
#include <vector>

namespace corvane::compression {

// One branch of a session: its name, the vertex it is named after (`head`),
// its tips and its vertices, all by vertex identifier.
struct BranchSpec {
  std::string name;
  std::string head;
  std::vector<std::string> tips;
  std::vector<std::string> vertices;

  BranchSpec() = default;
  // No tips, no vertices.
  BranchSpec(std::string branch_name, std::string head_id) : name(std::move(branch_name)), head(std::move(head_id)) {}

  // Appends a tip.
  [[nodiscard]] BranchSpec with_tip(std::string tip) && {
    tips.push_back(std::move(tip));
    return std::move(*this);
  }
  // Replaces the vertices.
  [[nodiscard]] BranchSpec with_vertices(std::vector<std::string> ids) && {
    vertices = std::move(ids);
    return std::move(*this);
  }

  friend bool operator==(const BranchSpec&, const BranchSpec&) = default;
};

}  // namespace corvane::compression
