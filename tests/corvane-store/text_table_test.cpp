#include "corvane-store/text_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace corvane::store {
namespace {

struct Item {
  std::string key;
};
std::string_view key_of(const Item& item) { return item.key; }
using Table = TextTable<Item, &key_of>;

// Inserting and erasing in a scrambled order, at sizes where probe runs
// cluster and wrap around the end of the slots: after every step the table
// finds exactly the items a plain map holds.
TEST(TextTable, AgreesWithAMapThroughInsertsAndErases) {
  for (int n : {1, 7, 16, 100, 1000}) {
    std::vector<std::unique_ptr<Item>> items;
    for (int i = 0; i < n; ++i) items.push_back(std::make_unique<Item>(Item{"key-" + std::to_string(i)}));
    std::mt19937 rng(static_cast<unsigned>(n));
    std::shuffle(items.begin(), items.end(), rng);

    Table table;
    std::map<std::string, Item*> model;
    auto agrees = [&] {
      ASSERT_EQ(table.size(), model.size());
      for (const auto& item : items) {
        auto it = model.find(item->key);
        EXPECT_EQ(table.find(item->key), it == model.end() ? nullptr : it->second) << item->key;
      }
    };
    for (const auto& item : items) {
      table.insert(item.get());
      model[item->key] = item.get();
    }
    agrees();
    std::shuffle(items.begin(), items.end(), rng);
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(table.erase(items[i]->key), items[i].get());
      EXPECT_EQ(table.erase(items[i]->key), nullptr);  // already gone
      model.erase(items[i]->key);
      if (i % 7 == 0 || n < 20) agrees();
    }
    agrees();
    EXPECT_EQ(table.find("key-0"), nullptr);
  }
}

TEST(TextTable, EmptyTableFindsNothingAndClearForgetsAll) {
  Table table;
  EXPECT_EQ(table.find(""), nullptr);
  EXPECT_EQ(table.erase("x"), nullptr);
  Item a{"a"}, b{"b"};
  table.insert(&a);
  table.insert(&b);
  int seen = 0;
  table.for_each([&](Item*) { ++seen; });
  EXPECT_EQ(seen, 2);
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.find("a"), nullptr);
  table.insert(&a);  // usable again after clear
  EXPECT_EQ(table.find("a"), &a);
}

}  // namespace
}  // namespace corvane::store
