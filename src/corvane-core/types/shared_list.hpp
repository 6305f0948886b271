#pragma once

// An immutable list behind a shared count, for a list that one request
// gives once and many values carry (a dehydration's witnesses, in every
// braid of it): copies share one allocation, as SharedText's do. It travels
// exactly like std::vector<T>, in both shapes.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "corvane-core/encoding/codec.hpp"

namespace corvane::core::types {

template <class T>
class SharedList {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;

  SharedList() noexcept = default;
  // An empty list allocates nothing.
  explicit SharedList(std::vector<T> items)
      : items_(items.empty() ? nullptr : std::make_shared<const std::vector<T>>(std::move(items))) {}
  SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}

  [[nodiscard]] const std::vector<T>& items() const noexcept { return items_ ? *items_ : empty_items(); }
  [[nodiscard]] std::size_t size() const noexcept { return items().size(); }
  [[nodiscard]] bool empty() const noexcept { return items().empty(); }
  [[nodiscard]] const_iterator begin() const noexcept { return items().begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return items().end(); }
  [[nodiscard]] const T& operator[](std::size_t i) const noexcept { return items()[i]; }
  // How many copies share the list now (0 for an empty list, which shares
  // nothing; a figure that other threads may change as soon as it is read).
  [[nodiscard]] long holders() const noexcept { return items_.use_count(); }

  friend bool operator==(const SharedList& a, const SharedList& b) { return a.items() == b.items(); }

 private:
  static const std::vector<T>& empty_items() noexcept {
    static const std::vector<T> e;
    return e;
  }
  std::shared_ptr<const std::vector<T>> items_;
};

}  // namespace corvane::core::types

// Written and read as the list it holds; decoding makes the shared block
// once the list is whole (none for an empty one).
template <class T>
struct corvane::core::encoding::Codec<corvane::core::types::SharedList<T>>
    : WritesJson<Codec<corvane::core::types::SharedList<T>>, corvane::core::types::SharedList<T>> {
  using V = corvane::core::types::SharedList<T>;
  using List = Codec<std::vector<T>>;

  template <JsonSink S>
  static void write(S& s, const V& v) {
    write_json<List>(s, v.items());
  }
  static Decoded<V> read(JsonSource& src) {
    auto items = List::read(src);
    if (!items) return tl::unexpected(std::move(items.error()));
    return V(std::move(*items));
  }
  static std::size_t size(const V& v) { return List::size(v.items()); }
  static void encode(compact::Writer& w, const V& v) { List::encode(w, v.items()); }
  static Decoded<V> decode(compact::Reader& r) {
    auto items = List::decode(r);
    if (!items) return tl::unexpected(std::move(items.error()));
    return V(std::move(*items));
  }
  static Decoded<void> measure(compact::Reader& r, HeapTally& heap) {
    const std::size_t before = heap.now();
    if (auto ok = encoding::measure<List>(r, heap); !ok) return ok;
    return shared_block(heap, before);
  }
  static Decoded<void> measure_text(TextSource& src, HeapTally& heap) {
    const std::size_t before = heap.now();
    if (auto ok = encoding::measure_text<List>(src, heap); !ok) return ok;
    return shared_block(heap, before);
  }

 private:
  // A list read whole holds its storage: a list that holds anything is not
  // empty and gets its block.
  static Decoded<void> shared_block(HeapTally& heap, std::size_t before) {
    if (heap.now() > before) heap.add(memory::heap::kSharedBlock<std::vector<T>>);
    return {};
  }
};
