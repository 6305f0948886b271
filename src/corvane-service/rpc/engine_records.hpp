#pragma once

// Records of the provenance engines that the typed RPC carries. Until an
// engine is part of the build its record here is a stand-in that nothing
// can be read into: a request carrying one is undecodable, and the
// operation behind it answers an internal error.

#include <string>
#include <string_view>

#include "corvane-core/encoding/codec.hpp"

namespace corvane::service::rpc {

template <std::size_t N>
struct RecordName {
  constexpr RecordName(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT(google-explicit-constructor)
  char text[N];
  [[nodiscard]] constexpr std::string_view view() const { return {text, N - 1}; }
};

template <RecordName Name>
struct EngineRecordUnavailable {
  static constexpr std::string_view name() { return Name.view(); }
};

using AttributionConfig = EngineRecordUnavailable<"AttributionConfig">;
using AttributionChain = EngineRecordUnavailable<"AttributionChain">;
using ProvenanceGraph = EngineRecordUnavailable<"ProvenanceGraph">;
using Session = EngineRecordUnavailable<"Session">;
using CompressionResult = EngineRecordUnavailable<"CompressionResult">;

}  // namespace corvane::service::rpc

template <corvane::service::rpc::RecordName Name>
struct corvane::core::encoding::Codec<corvane::service::rpc::EngineRecordUnavailable<Name>> {
  using T = corvane::service::rpc::EngineRecordUnavailable<Name>;
  static std::size_t size(const T&) { return 0; }
  static void encode(compact::Writer&, const T&) {}
  static Decoded<T> decode(compact::Reader&) {
    return fail(std::string(T::name()) + " is not available in this build");
  }
};
