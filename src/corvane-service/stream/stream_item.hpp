#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "corvane-core/encoding/decode_error.hpp"
#include "corvane-core/encoding/record.hpp"

namespace corvane::service::stream {

// One record of a streamed answer in newline-delimited JSON: data, a
// progress report, the end of the stream or an error report. Its JSON form
// is one object whose "type" names the variant, followed by the variant's
// members in declaration order.
struct StreamItem {
  struct Data {
    nlohmann::json payload;
  };
  struct Progress {
    std::uint64_t processed = 0;
    std::optional<std::uint64_t> total;  // written as null when not known
  };
  struct End {};
  struct Error {
    std::string message;
    bool recoverable = false;
  };

  std::variant<Data, Progress, End, Error> value;

  // The record as one line of compact JSON, without a line terminator.
  [[nodiscard]] std::string to_ndjson_line() const;
};

// Reads the record one line holds; white space at both ends is ignored. The
// array form (the variant name, then every member by position) is read too.
[[nodiscard]] core::encoding::Decoded<StreamItem> parse_ndjson_line(std::string_view line);

}  // namespace corvane::service::stream

namespace corvane::core::encoding {

template <>
struct Record<service::stream::StreamItem::Data> {
  using T = service::stream::StreamItem::Data;
  static constexpr std::string_view name = "Data";
  static constexpr auto fields = std::make_tuple(field("payload", &T::payload));
};
template <>
struct Record<service::stream::StreamItem::Progress> {
  using T = service::stream::StreamItem::Progress;
  static constexpr std::string_view name = "Progress";
  static constexpr auto fields = std::make_tuple(field("processed", &T::processed), field("total", &T::total));
};
template <>
struct Record<service::stream::StreamItem::End> {
  using T = service::stream::StreamItem::End;
  static constexpr std::string_view name = "End";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct Record<service::stream::StreamItem::Error> {
  using T = service::stream::StreamItem::Error;
  static constexpr std::string_view name = "Error";
  static constexpr auto fields =
      std::make_tuple(field("message", &T::message), field("recoverable", &T::recoverable));
};

}  // namespace corvane::core::encoding
