/*
 * Defines the messages exchanged with the anchoring peer and the field tables that turn them into
 * bytes and back. A caller picks one alternative of the request variant, encode_message writes its
 * index and then its fields, and call_contract accepts only the response alternative whose index
 * it was instantiated with. The two variants therefore have to list matching operations at the
 * same positions: Health 0, Anchor 1, Verify 2, GetAnchors 3. The structs come first, then their
 * Record tables, then the Variant declarations, because each later group reads the earlier one at
 * compile time.
 */
#pragma once

// The anchoring peer's RPC contract (capability anchoring): it anchors a
// braid in the ledger under a commit ("tholk") and answers what is anchored.
// Failures of the peer travel as the `error` text of an answer.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane-integration/peers/contract_codec.hpp"

namespace corvane::integration::peers {

// One anchor of a braid as the ledger keeps it.
struct AnchorInfo {
  std::string anchor_id;
  std::string braid_id;
  std::string tholk_id;
  std::uint64_t anchored_at = 0;  // nanoseconds since the Unix epoch
  friend bool operator==(const AnchorInfo&, const AnchorInfo&) = default;
};

// The peer's acknowledgement of a new anchor.
struct AnchorReceipt {
  std::string anchor_id;
  std::string braid_id;
  std::string ledger_ref;  // where the ledger recorded it
  // Starts at zero, so a receipt that was never filled in cannot be told from one carrying the
  // time 0.
  std::uint64_t anchored_at = 0;
  friend bool operator==(const AnchorReceipt&, const AnchorReceipt&) = default;
};

namespace anchoring_request {
// Has no fields, so the whole encoded message is the variant index 0.
struct Health {
  friend bool operator==(const Health&, const Health&) = default;
};
// Index 1 on the wire: the index is followed by the three strings in the order of the Record table
// below, not by any field names.
struct Anchor {
  std::string braid_id;
  std::string data_hash;
  std::string tholk_id;
  friend bool operator==(const Anchor&, const Anchor&) = default;
};
struct Verify {
  std::string braid_id;
  friend bool operator==(const Verify&, const Verify&) = default;
};
struct GetAnchors {
  std::string braid_id;
  friend bool operator==(const GetAnchors&, const GetAnchors&) = default;
};
}  // namespace anchoring_request

namespace anchoring_response {
struct Health {
  bool healthy = false;
  friend bool operator==(const Health&, const Health&) = default;
};
// The two optionals are independent: the type itself does not rule out both or neither being set,
// so a reader has to handle those combinations too.
struct Anchor {
  std::optional<AnchorReceipt> receipt;
  std::optional<std::string> error;
  friend bool operator==(const Anchor&, const Anchor&) = default;
};
struct Verify {
  // False is also the initial value, so check `error` before reading false as "not anchored".
  bool anchored = false;
  std::optional<std::string> error;
  friend bool operator==(const Verify&, const Verify&) = default;
};
struct GetAnchors {
  // An empty list can accompany an error as well as a braid without anchors; `error` tells the two
  // apart.
  std::vector<AnchorInfo> anchors;
  std::optional<std::string> error;
  friend bool operator==(const GetAnchors&, const GetAnchors&) = default;
};
}  // namespace anchoring_response

using AnchoringRpcRequest = std::variant<anchoring_request::Health, anchoring_request::Anchor,
                                         anchoring_request::Verify, anchoring_request::GetAnchors>;
using AnchoringRpcResponse = std::variant<anchoring_response::Health, anchoring_response::Anchor,
                                          anchoring_response::Verify, anchoring_response::GetAnchors>;

}  // namespace corvane::integration::peers

namespace corvane::core::encoding {

// The table decides what travels. A member added to the struct but not listed here would not be
// sent, yet the defaulted operator== would still compare it, so a decoded value could differ from
// the one encoded.
template <>
struct Record<integration::peers::AnchorInfo> {
  using S = integration::peers::AnchorInfo;
  static constexpr std::string_view name = "AnchorInfo";
  // The order of the entries is the order on the wire, and both ends must agree on it. Swapping
  // two string fields would still decode without an error, but with their values exchanged.
  static constexpr auto fields = std::make_tuple(field("anchor_id", &S::anchor_id), field("braid_id", &S::braid_id),
                                                 field("tholk_id", &S::tholk_id),
                                                 field("anchored_at", &S::anchored_at));
};
template <>
struct Record<integration::peers::AnchorReceipt> {
  using S = integration::peers::AnchorReceipt;
  static constexpr std::string_view name = "AnchorReceipt";
  static constexpr auto fields = std::make_tuple(field("anchor_id", &S::anchor_id), field("braid_id", &S::braid_id),
                                                 field("ledger_ref", &S::ledger_ref),
                                                 field("anchored_at", &S::anchored_at));
};

// The request and response alternatives share short names such as "Health"; `expecting` adds the
// enumeration, which keeps the two apart. The empty tuple matches the struct without fields.
template <>
struct Record<integration::peers::anchoring_request::Health> {
  static constexpr std::string_view name = "Health";
  static constexpr std::string_view expecting = "struct variant AnchoringRpcRequest::Health";
  static constexpr auto fields = std::make_tuple();
};
// `name` becomes this alternative's entry in ContractNames, so it is the variant's name within the
// enumeration and need not be unique across contracts.
template <>
struct Record<integration::peers::anchoring_request::Anchor> {
  using S = integration::peers::anchoring_request::Anchor;
  static constexpr std::string_view name = "Anchor";
  static constexpr std::string_view expecting = "struct variant AnchoringRpcRequest::Anchor";
  static constexpr auto fields = std::make_tuple(field("braid_id", &S::braid_id), field("data_hash", &S::data_hash),
                                                 field("tholk_id", &S::tholk_id));
};
template <>
struct Record<integration::peers::anchoring_request::Verify> {
  using S = integration::peers::anchoring_request::Verify;
  static constexpr std::string_view name = "Verify";
  static constexpr std::string_view expecting = "struct variant AnchoringRpcRequest::Verify";
  static constexpr auto fields = std::make_tuple(field("braid_id", &S::braid_id));
};
template <>
struct Record<integration::peers::anchoring_request::GetAnchors> {
  using S = integration::peers::anchoring_request::GetAnchors;
  static constexpr std::string_view name = "GetAnchors";
  static constexpr std::string_view expecting = "struct variant AnchoringRpcRequest::GetAnchors";
  static constexpr auto fields = std::make_tuple(field("braid_id", &S::braid_id));
};

template <>
struct Record<integration::peers::anchoring_response::Health> {
  using S = integration::peers::anchoring_response::Health;
  static constexpr std::string_view name = "Health";
  static constexpr std::string_view expecting = "struct variant AnchoringRpcResponse::Health";
  static constexpr auto fields = std::make_tuple(field("healthy", &S::healthy));
};
// Both optionals are listed, so a refusal and a receipt travel in the same shape and the variant
// index alone does not tell success from failure.
template <>
struct Record<integration::peers::anchoring_response::Anchor> {
  using S = integration::peers::anchoring_response::Anchor;
  static constexpr std::string_view name = "Anchor";
  static constexpr std::string_view expecting = "struct variant AnchoringRpcResponse::Anchor";
  static constexpr auto fields = std::make_tuple(field("receipt", &S::receipt), field("error", &S::error));
};
template <>
struct Record<integration::peers::anchoring_response::Verify> {
  using S = integration::peers::anchoring_response::Verify;
  static constexpr std::string_view name = "Verify";
  static constexpr std::string_view expecting = "struct variant AnchoringRpcResponse::Verify";
  static constexpr auto fields = std::make_tuple(field("anchored", &S::anchored), field("error", &S::error));
};
template <>
struct Record<integration::peers::anchoring_response::GetAnchors> {
  using S = integration::peers::anchoring_response::GetAnchors;
  static constexpr std::string_view name = "GetAnchors";
  static constexpr std::string_view expecting = "struct variant AnchoringRpcResponse::GetAnchors";
  static constexpr auto fields = std::make_tuple(field("anchors", &S::anchors), field("error", &S::error));
};

// The base supplies index tagging and builds the names from the Record tables in alternative
// order: "Health", "Anchor", "Verify", "GetAnchors". Reordering the std::variant renumbers the
// messages: with Health removed, Verify would go out as 1, which a peer on the present order reads
// as Anchor.
template <>
struct Variant<integration::peers::AnchoringRpcRequest> : integration::peers::ContractEnum<integration::peers::AnchoringRpcRequest> {
  // Appears in the text of a failed decode, as "(expected enum AnchoringRpcRequest)".
  static constexpr std::string_view name = "AnchoringRpcRequest";
};
// Stops each including source from instantiating the codec implicitly; the one definition comes
// from contract_codecs.cpp, and without it there users would fail to link.
extern template struct VariantCodec<integration::peers::AnchoringRpcRequest>;

template <>
struct Variant<integration::peers::AnchoringRpcResponse> : integration::peers::ContractEnum<integration::peers::AnchoringRpcResponse> {
  // Must keep as many alternatives as the request variant, which call_contract asserts. That check
  // compares only the counts, so two alternatives swapped on one side would still compile.
  static constexpr std::string_view name = "AnchoringRpcResponse";
};
extern template struct VariantCodec<integration::peers::AnchoringRpcResponse>;

}  // namespace corvane::core::encoding
