#pragma once

// Records whose value is checked, or brought into its one canonical form,
// once their fields are read. Beside its field table the record declares
//
//   static Decoded<void> settle(T& value);  // the refusal, or nothing
//
// which every reader (JSON and compact) runs on the value it has read; a
// refusal fails the read with its message. Writers are those of any record.

#include <concepts>

#include "corvane-core/encoding/record.hpp"

namespace corvane::core::encoding {

template <class T>
concept SettledRecordType = RecordType<T> && requires(T& v) {
  { Record<T>::settle(v) } -> std::same_as<Decoded<void>>;
};

template <SettledRecordType T>
struct SettledRecordCodec : RecordCodec<T> {
  using Base = RecordCodec<T>;

  static Decoded<T> read(JsonSource& src) { return settled(Base::read(src)); }
  static Decoded<T> decode(compact::Reader& r) { return settled(Base::decode(r)); }
  static Decoded<void> decode_into(compact::Reader& r, T& out) {
    if (auto ok = Base::decode_into(r, out); !ok) return ok;
    return Record<T>::settle(out);
  }

 private:
  static Decoded<T> settled(Decoded<T> v) {
    if (!v) return v;
    if (auto ok = Record<T>::settle(*v); !ok) return tl::unexpected(std::move(ok.error()));
    return v;
  }
};

template <SettledRecordType T>
struct Codec<T> : SettledRecordCodec<T> {};

}  // namespace corvane::core::encoding
