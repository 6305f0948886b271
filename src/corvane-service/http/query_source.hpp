#pragma once

#include <string>
#include <utility>
#include <vector>

#include "corvane-core/encoding/json_source.hpp"

namespace corvane::service::http {

// Reads a record from the pairs of a query string, so that query records
// are declared on the record framework like every other record: the query
// is one object whose members are texts; a text read as a number must be
// plain decimal digits. A key given twice meets the record reader's
// "duplicate field" refusal.
class QuerySource final : public core::encoding::JsonSource {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  explicit QuerySource(Pairs pairs) : pairs_(std::move(pairs)) {}

  // Splits on '&' and the first '=' of each pair, percent-decoding both
  // sides ('+' is a blank); empty pairs are skipped. None when a part does
  // not decode to UTF-8.
  [[nodiscard]] static std::optional<Pairs> split(std::string_view query);

  core::encoding::Decoded<core::encoding::JsonKind> peek() override;
  core::encoding::Decoded<bool> take_null() override { return false; }
  core::encoding::Decoded<bool> read_bool() override;
  core::encoding::Decoded<std::uint64_t> read_unsigned(std::string_view type_name) override;
  core::encoding::Decoded<std::int64_t> read_signed(std::string_view type_name) override;
  core::encoding::Decoded<double> read_float() override;
  core::encoding::Decoded<std::string_view> read_str(std::string_view expecting) override;
  core::encoding::Decoded<void> begin_array() override;
  core::encoding::Decoded<bool> next_element() override;
  core::encoding::Decoded<void> end_array() override;
  core::encoding::Decoded<void> begin_object() override;
  core::encoding::Decoded<std::optional<std::string_view>> next_key() override;
  core::encoding::Decoded<void> skip_value() override;
  core::encoding::Decoded<core::encoding::Content> capture() override;
  core::encoding::Decoded<core::encoding::EnumHead> begin_enum(std::string_view enum_name) override;
  core::encoding::Decoded<void> end_enum(const core::encoding::EnumHead& head) override;
  bool struct_variant_accepts_array() const override { return false; }
  core::encoding::DecodeError invalid_type(std::string_view expecting) override;
  core::encoding::DecodeError error(std::string message) override {
    return core::encoding::DecodeError(std::move(message));
  }
  core::encoding::DecodeError locate(core::encoding::DecodeError e) override { return e; }

 private:
  // The text of the member whose key was read last.
  [[nodiscard]] const std::string* value() const;

  Pairs pairs_;
  bool opened_ = false;
  std::size_t next_ = 0;  // pair whose key comes next
};

}  // namespace corvane::service::http
