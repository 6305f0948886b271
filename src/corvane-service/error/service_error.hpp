#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "corvane-core/encoding/decode_error.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-compression/compression_error.hpp"
#include "corvane-core/error/corvane_error.hpp"
#include "corvane-factory/factory_error.hpp"
#include "corvane-query/query_error.hpp"
#include "corvane-store/store_error.hpp"

namespace corvane::service::error {

// The JSON body of an error answer: the kind's code word, then the error's
// display text.
struct ErrorResponse {
  std::string error;
  std::string message;
};

// An HTTP answer, independent of any HTTP library: status, content type and
// body. The HTTP layer copies it into its own response type.
struct HttpAnswer {
  unsigned status = 500;
  std::string content_type;
  std::string body;
};

// The error of the REST front end. Errors of the lower layers (store, query
// engine, braid factory, compression engine, core records, I/O) travel inside
// it unchanged, as values, and are shown through their own display texts.
class ServiceError {
 public:
  enum class Kind : std::uint8_t {
    NotFound,       // "not found: {}"              not_found            404
    BadRequest,     // "bad request: {}"            bad_request          400
    Internal,       // "internal error: {}"         internal_error       500
    Store,          // "store error: {}"            processing_error     500
    Query,          // "query error: {}"            processing_error     500
    Factory,        // "factory error: {}"          processing_error     500
    Compression,    // "compression error: {}"      processing_error     500
    Core,           // "core error: {}"             internal_error       500
    Serialization,  // "serialization error: {}"    serialization_error  400
    Io,             // "io error: {}"               internal_error       500
    Transport,      // "transport error: {}"        internal_error       500
    Discovery,      // "discovery error ({}): {}"   discovery_error      503
  };

  [[nodiscard]] static ServiceError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  [[nodiscard]] static ServiceError bad_request(std::string text) { return {Kind::BadRequest, std::move(text)}; }
  [[nodiscard]] static ServiceError internal(std::string text) { return {Kind::Internal, std::move(text)}; }
  [[nodiscard]] static ServiceError serialization(std::string text) {
    return {Kind::Serialization, std::move(text)};
  }
  [[nodiscard]] static ServiceError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
  [[nodiscard]] static ServiceError discovery(std::string what, std::string text) {
    ServiceError e(Kind::Discovery, std::move(what));
    e.second_ = std::move(text);
    return e;
  }
  // The engine kinds, named.
  [[nodiscard]] static ServiceError query(query::QueryError e) { return ServiceError(std::move(e)); }
  [[nodiscard]] static ServiceError factory(factory::FactoryError e) { return ServiceError(std::move(e)); }
  [[nodiscard]] static ServiceError compression(compression::CompressionError e) {
    return ServiceError(std::move(e));
  }

  // Wrapping a lower error keeps it unchanged.
  ServiceError(store::StoreError e) : kind_(Kind::Store), lower_(std::move(e)) {}
  ServiceError(query::QueryError e) : kind_(Kind::Query), lower_(std::move(e)) {}
  ServiceError(factory::FactoryError e) : kind_(Kind::Factory), lower_(std::move(e)) {}
  ServiceError(compression::CompressionError e) : kind_(Kind::Compression), lower_(std::move(e)) {}
  ServiceError(core::error::CorvaneError e) : kind_(Kind::Core), lower_(std::move(e)) {}
  ServiceError(std::error_code e) : kind_(Kind::Io), lower_(e) {}
  // A JSON reading or writing error.
  ServiceError(const core::encoding::DecodeError& e) : ServiceError(Kind::Serialization, e.to_string()) {}

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string_view code_word() const noexcept;
  [[nodiscard]] unsigned http_status() const noexcept;

  [[nodiscard]] const store::StoreError* store_error() const noexcept { return std::get_if<store::StoreError>(&lower_); }
  [[nodiscard]] const core::error::CorvaneError* core_error() const noexcept {
    return std::get_if<core::error::CorvaneError>(&lower_);
  }
  [[nodiscard]] const query::QueryError* query_error() const noexcept { return std::get_if<query::QueryError>(&lower_); }
  [[nodiscard]] const factory::FactoryError* factory_error() const noexcept {
    return std::get_if<factory::FactoryError>(&lower_);
  }
  [[nodiscard]] const compression::CompressionError* compression_error() const noexcept {
    return std::get_if<compression::CompressionError>(&lower_);
  }

  // The status, "application/json", and {"error":…,"message":…} as compact
  // JSON. Consumes the error.
  [[nodiscard]] HttpAnswer into_response() &&;

 private:
  ServiceError(Kind kind, std::string text) : kind_(kind), lower_(std::move(text)) {}

  Kind kind_;
  std::variant<std::string, store::StoreError, query::QueryError, factory::FactoryError, compression::CompressionError,
               core::error::CorvaneError, std::error_code>
      lower_;
  std::string second_;  // Discovery: the text after the colon
};

std::ostream& operator<<(std::ostream& os, const ServiceError& e);

}  // namespace corvane::service::error

template <>
struct corvane::core::encoding::Record<corvane::service::error::ErrorResponse> {
  using T = corvane::service::error::ErrorResponse;
  static constexpr std::string_view name = "ErrorResponse";
  static constexpr auto fields = std::make_tuple(field("error", &T::error), field("message", &T::message));
};
