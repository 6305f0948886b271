// Taking a JSON value tree apart: the JSON library's destructor lists the
// elements of what it drops (as large again as an array's storage, and
// more for the arrays beneath it) where no budget sees it; drop_json takes
// the tree apart element by element and allocates nothing in proportion to
// it. Counted by the replacement operator new of this program.
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-core/encoding/json_drop.hpp"
#include "counting_allocator.hpp"

namespace corvane::service::peak {
namespace {

// What taking a tree apart may allocate: nothing in proportion to it.
constexpr std::size_t kScratch = 4096;

// A tree of `width` numbers in one array, and as many again in arrays of
// eight beneath it, in an object some levels deep.
nlohmann::json wide_tree(std::size_t width) {
  nlohmann::json numbers = nlohmann::json::array();
  nlohmann::json groups = nlohmann::json::array();
  for (std::size_t i = 0; i < width; ++i) numbers.push_back(i);
  for (std::size_t i = 0; i < width / 8; ++i) groups.push_back(nlohmann::json::array({1, 2, 3, 4, 5, 6, 7, "eight"}));
  nlohmann::json deep = nlohmann::json::array({std::move(groups)});
  for (int level = 0; level < 40; ++level) deep = nlohmann::json::array({std::move(deep), level});
  return nlohmann::json{{"numbers", std::move(numbers)}, {"deep", std::move(deep)}, {"name", std::string(1000, 'n')}};
}

TEST(JsonDropped, TakenApartWithoutAListOfItsElements) {
  nlohmann::json tree = wide_tree(200'000);
  const std::size_t before = allocator_held();
  reset_allocator_peak();
  core::encoding::drop_json(tree);
  const std::size_t peak = allocator_peak() - before;
  EXPECT_TRUE(tree.is_null());
  EXPECT_LE(peak, kScratch) << fmt::format("taking the tree apart allocated {} bytes", peak);
  // What it held is given back.
  EXPECT_LT(allocator_held(), before);

  // Any value at all, and a value dropped twice.
  for (nlohmann::json v : {nlohmann::json(), nlohmann::json(1), nlohmann::json("text"), nlohmann::json::array(),
                           nlohmann::json::object(), nlohmann::json::array({nlohmann::json::array()}),
                           nlohmann::json::object({{"a", nlohmann::json::object({{"b", {1, 2}}})}})}) {
    core::encoding::drop_json(v);
    EXPECT_TRUE(v.is_null());
    core::encoding::drop_json(v);
    EXPECT_TRUE(v.is_null());
  }
}

}  // namespace
}  // namespace corvane::service::peak
