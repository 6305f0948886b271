#include "corvane-core/encoding/content_measure.hpp"

#include "corvane-core/encoding/text_source.hpp"

namespace corvane::core::encoding {

// As TextSource::parse_content() builds the buffer: a string copied at its
// length; an element read, then pushed onto its list; a key copied, its
// value read, then both pushed onto the object's list of members.
Decoded<std::size_t> measure_content(TextSource& src, HeapTally& heap) {
  auto kind = src.peek();
  if (!kind) return tl::unexpected(std::move(kind.error()));
  switch (*kind) {
    case JsonKind::String: {
      auto s = src.read_str("a string");
      if (!s) return tl::unexpected(std::move(s.error()));
      const std::size_t text = memory::heap::exact_text(s->size());
      heap.add(text);
      return text;
    }
    case JsonKind::Array: {
      if (auto ok = src.begin_array(); !ok) return tl::unexpected(std::move(ok.error()));
      GrowingList seq(sizeof(Content));
      std::size_t copies = 0;
      while (true) {
        auto more = src.next_element();
        if (!more) return tl::unexpected(std::move(more.error()));
        if (!*more) break;
        auto copy = measure_content(src, heap);
        if (!copy) return copy;
        copies += *copy;
        seq.push(heap);
      }
      if (auto ok = src.end_array(); !ok) return tl::unexpected(std::move(ok.error()));
      return memory::heap::vector_storage(seq.size(), sizeof(Content)) + copies;
    }
    case JsonKind::Object: {
      if (auto ok = src.begin_object(); !ok) return tl::unexpected(std::move(ok.error()));
      GrowingList map(sizeof(ContentMember));
      std::size_t copies = 0;
      while (true) {
        auto key = src.next_key();
        if (!key) return tl::unexpected(std::move(key.error()));
        if (!*key) break;
        const std::size_t key_length = (*key)->size();
        heap.add(memory::heap::exact_text(key_length));
        auto copy = measure_content(src, heap);
        if (!copy) return copy;
        copies += copied_member(key_length, *copy);
        map.push(heap);
      }
      return memory::heap::vector_storage(map.size(), sizeof(ContentMember)) + copies;
    }
    default: {
      // Scalars are held in the buffer's own slot.
      if (auto ok = src.skip_value(); !ok) return tl::unexpected(std::move(ok.error()));
      return std::size_t{0};
    }
  }
}

}  // namespace corvane::core::encoding
