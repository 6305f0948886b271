/*
 * Defines the messages exchanged with the signing peer and the descriptions by which the codec
 * reads and writes them. Each operation has a request struct and an answer struct of the same
 * name, kept apart by namespace, and each side is gathered into one variant. Both variants list
 * their alternatives in the same order, from VerifyBraid to Health. A Record specialization per
 * struct names its fields, and a Variant specialization per side ties the records together for
 * VariantCodec. A new operation needs a struct, a variant alternative and a Record on both sides.
 */
#pragma once

// The signing peer's RPC contract (capability signing): it signs braids,
// verifies their signatures, names the identity it signs for and resolves
// agent identifiers. Failures of the peer travel as the `error` text of an
// answer.

#include <optional>
#include <string>
#include <variant>

#include "corvane-integration/peers/contract_codec.hpp"

namespace corvane::integration::peers {

namespace signing_request {
// Carries the two fields of SignBraid plus the signature to check against them. The defaulted
// comparison is needed on each struct here, since std::variant compares only when its alternatives
// do.
struct VerifyBraid {
  std::string braid_id;
  std::string data_hash;
  std::string signature;
  friend bool operator==(const VerifyBraid&, const VerifyBraid&) = default;
};
// Has no fields: the alternative held by the variant is the whole question, and two such requests
// compare equal.
struct CurrentDid {
  friend bool operator==(const CurrentDid&, const CurrentDid&) = default;
};
struct ResolveDid {
  std::string did;
  friend bool operator==(const ResolveDid&, const ResolveDid&) = default;
};
// The caller supplies the hash ready-made; the braid's content has no field here.
struct SignBraid {
  std::string braid_id;
  std::string data_hash;
  friend bool operator==(const SignBraid&, const SignBraid&) = default;
};
struct Health {
  friend bool operator==(const Health&, const Health&) = default;
};
}  // namespace signing_request

namespace signing_response {
// The answer structs reuse the request names, so code using both sides must qualify them with the
// namespace.
struct VerifyBraid {
  // Starts false, so an answer that was never filled in doesn't read as a valid signature.
  bool valid = false;
  // Tells a failed check apart from a rejected signature, as `valid` is false by default in both
  // cases.
  std::optional<std::string> error;
  friend bool operator==(const VerifyBraid&, const VerifyBraid&) = default;
};
// Unlike the three answers with an `error` field, this one has no place for a failure text.
struct CurrentDid {
  std::string did;
  friend bool operator==(const CurrentDid&, const CurrentDid&) = default;
};
// The type lets both fields be absent at once, so a missing document must not be taken to imply an
// error text.
struct ResolveDid {
  std::optional<std::string> document;  // the identifier's document as JSON text; absent when unknown
  std::optional<std::string> error;
  friend bool operator==(const ResolveDid&, const ResolveDid&) = default;
};
// Nothing in the type ties the three optionals together; a reader has to test `signature` before
// using it rather than infer it from an absent `error`.
struct SignBraid {
  std::optional<std::string> signature;
  std::optional<std::string> signer;  // the identifier that signed
  std::optional<std::string> error;
  friend bool operator==(const SignBraid&, const SignBraid&) = default;
};
struct Health {
  // False until set, so a default-built answer counts as unhealthy.
  bool healthy = false;
  friend bool operator==(const Health&, const Health&) = default;
};
}  // namespace signing_response

using SigningRpcRequest = std::variant<signing_request::VerifyBraid, signing_request::CurrentDid,
                                       signing_request::ResolveDid, signing_request::SignBraid,
                                       signing_request::Health>;
using SigningRpcResponse = std::variant<signing_response::VerifyBraid, signing_response::CurrentDid,
                                        signing_response::ResolveDid, signing_response::SignBraid,
                                        signing_response::Health>;

}  // namespace corvane::integration::peers

namespace corvane::core::encoding {

// The records pair each wire name with a member pointer. Renaming a C++ member only needs the
// pointer changed, while changing the quoted name changes the contract.
template <>
struct Record<integration::peers::signing_request::VerifyBraid> {
  using S = integration::peers::signing_request::VerifyBraid;
  static constexpr std::string_view name = "VerifyBraid";
  static constexpr std::string_view expecting = "struct variant SigningRpcRequest::VerifyBraid";
  // Listed in the order of the struct's members; keep it, because the compact form writes fields
  // by position.
  static constexpr auto fields = std::make_tuple(field("braid_id", &S::braid_id), field("data_hash", &S::data_hash),
                                                 field("signature", &S::signature));
};
template <>
struct Record<integration::peers::signing_request::CurrentDid> {
  static constexpr std::string_view name = "CurrentDid";
  static constexpr std::string_view expecting = "struct variant SigningRpcRequest::CurrentDid";
  // An empty tuple still has to be given: it describes a message without fields.
  static constexpr auto fields = std::make_tuple();
};
template <>
struct Record<integration::peers::signing_request::ResolveDid> {
  using S = integration::peers::signing_request::ResolveDid;
  static constexpr std::string_view name = "ResolveDid";
  static constexpr std::string_view expecting = "struct variant SigningRpcRequest::ResolveDid";
  static constexpr auto fields = std::make_tuple(field("did", &S::did));
};
template <>
struct Record<integration::peers::signing_request::SignBraid> {
  using S = integration::peers::signing_request::SignBraid;
  static constexpr std::string_view name = "SignBraid";
  static constexpr std::string_view expecting = "struct variant SigningRpcRequest::SignBraid";
  // The same first two fields, in the same order, as the VerifyBraid request.
  static constexpr auto fields = std::make_tuple(field("braid_id", &S::braid_id), field("data_hash", &S::data_hash));
};
template <>
struct Record<integration::peers::signing_request::Health> {
  static constexpr std::string_view name = "Health";
  static constexpr std::string_view expecting = "struct variant SigningRpcRequest::Health";
  static constexpr auto fields = std::make_tuple();
};

// From here on the answers are described. `name` repeats the request's, and only `expecting` tells
// the two sides apart, through SigningRpcResponse.
template <>
struct Record<integration::peers::signing_response::VerifyBraid> {
  using S = integration::peers::signing_response::VerifyBraid;
  static constexpr std::string_view name = "VerifyBraid";
  static constexpr std::string_view expecting = "struct variant SigningRpcResponse::VerifyBraid";
  static constexpr auto fields = std::make_tuple(field("valid", &S::valid), field("error", &S::error));
};
template <>
struct Record<integration::peers::signing_response::CurrentDid> {
  using S = integration::peers::signing_response::CurrentDid;
  static constexpr std::string_view name = "CurrentDid";
  static constexpr std::string_view expecting = "struct variant SigningRpcResponse::CurrentDid";
  static constexpr auto fields = std::make_tuple(field("did", &S::did));
};
template <>
struct Record<integration::peers::signing_response::ResolveDid> {
  using S = integration::peers::signing_response::ResolveDid;
  static constexpr std::string_view name = "ResolveDid";
  static constexpr std::string_view expecting = "struct variant SigningRpcResponse::ResolveDid";
  // Both members are optionals and are listed even though either may be absent.
  static constexpr auto fields = std::make_tuple(field("document", &S::document), field("error", &S::error));
};
template <>
struct Record<integration::peers::signing_response::SignBraid> {
  using S = integration::peers::signing_response::SignBraid;
  static constexpr std::string_view name = "SignBraid";
  static constexpr std::string_view expecting = "struct variant SigningRpcResponse::SignBraid";
  static constexpr auto fields =
      std::make_tuple(field("signature", &S::signature), field("signer", &S::signer), field("error", &S::error));
};
template <>
struct Record<integration::peers::signing_response::Health> {
  using S = integration::peers::signing_response::Health;
  static constexpr std::string_view name = "Health";
  static constexpr std::string_view expecting = "struct variant SigningRpcResponse::Health";
  static constexpr auto fields = std::make_tuple(field("healthy", &S::healthy));
};

// Stands after the Record specializations, because a specialization must be declared before any
// use that would instantiate the general template.
template <>
struct Variant<integration::peers::SigningRpcRequest> : integration::peers::ContractEnum<integration::peers::SigningRpcRequest> {
  static constexpr std::string_view name = "SigningRpcRequest";
};
// Keeps including sources from instantiating the codec themselves; exactly one source must hold
// the matching explicit instantiation, or linking fails.
extern template struct VariantCodec<integration::peers::SigningRpcRequest>;

template <>
struct Variant<integration::peers::SigningRpcResponse> : integration::peers::ContractEnum<integration::peers::SigningRpcResponse> {
  static constexpr std::string_view name = "SigningRpcResponse";
};
// Needs its own explicit instantiation, separate from the request codec's.
extern template struct VariantCodec<integration::peers::SigningRpcResponse>;

}  // namespace corvane::core::encoding
