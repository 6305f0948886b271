// Reads arbitrary bytes as a stored key or value of the engine's types (the
// first byte picks the type). A stored form is either refused as Corrupted
// or decodes to a value whose own stored form reads back equal; keys compare
// equal to themselves; page lists read every page they count.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/system_types.hpp"
#include "oskel/tuple_types.hpp"
#include "oskel/types.hpp"

using namespace oskel;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void round_trip(Bytes bytes, bool canonical) {
  auto value = Value<T>::from_bytes(bytes);
  if (!value) {
    check(value.error().kind() == StorageError::Kind::Corrupted);
    return;
  }
  const auto stored = Value<T>::as_bytes(*value);
  const Bytes again(stored.data(), stored.size());
  if (canonical) check(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()));
  check(Value<T>::from_bytes(again).has_value());
  if constexpr (StorableKey<T>) check(Value<T>::compare(again, again) == std::strong_ordering::equal);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Bytes bytes(data + 1, size - 1);
  switch (data[0] % 20) {
    case 0: round_trip<std::int8_t>(bytes, true); break;
    case 1: round_trip<std::uint16_t>(bytes, true); break;
    case 2: round_trip<std::int32_t>(bytes, true); break;
    case 3: round_trip<std::uint64_t>(bytes, true); break;
    case 4: round_trip<i128>(bytes, true); break;
    case 5: round_trip<u128>(bytes, true); break;
    case 6: round_trip<float>(bytes, true); break;
    case 7: round_trip<double>(bytes, true); break;
    case 8: round_trip<bool>(bytes, true); break;
    case 9: round_trip<char32_t>(bytes, true); break;
    case 10: round_trip<Unit>(bytes, true); break;
    case 11: round_trip<std::string_view>(bytes, true); break;
    case 12: round_trip<std::string>(bytes, true); break;
    case 13: round_trip<Bytes>(bytes, true); break;
    case 14: {
      // Tags 1 and 2 read the tag only, so only zero padding is canonical.
      const bool canonical =
          bytes.size() == 5 && (bytes[0] == 0 || (bytes[1] | bytes[2] | bytes[3] | bytes[4]) == 0);
      round_trip<AllocatorStateKey>(bytes, canonical);
      break;
    }
    case 15: round_trip<TransactionIdWithPagination>(bytes, true); break;
    case 16: round_trip<StoredSavepointId>(bytes, true); break;
    case 17: round_trip<SerializedSavepoint>(bytes, true); break;
    case 18: {
      auto list = PageList::from_bytes(bytes);
      if (!list) {
        check(list.error().kind() == StorageError::Kind::Corrupted);
        break;
      }
      for (std::size_t i = 0; i < list->len(); ++i) (void)list->get(i);
      break;
    }
    default: {
      auto prefix = decode_varint_len(bytes);
      if (!prefix) {
        check(prefix.error().kind() == StorageError::Kind::Corrupted);
        break;
      }
      check(prefix->second <= bytes.size());
      std::vector<std::uint8_t> shortest;
      encode_varint_len(prefix->first, shortest);
      check(shortest.size() <= prefix->second);
      const auto again = decode_varint_len(shortest);
      check(again && again->first == prefix->first && again->second == shortest.size());
      break;
    }
  }
  return 0;
}
