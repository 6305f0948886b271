#pragma once

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corvane-core/encoding/json_source.hpp"

namespace corvane::core::encoding {

// Reads an in-memory JSON value where it stands, without copying it first:
// only a value a reader captures (an untagged or internally tagged
// enumeration) is copied into the neutral buffer, and only that part; a
// free-form value is copied straight into the value read. It reads
// exactly as a ContentSource over Content::from_value(root) in Mode::Value
// would. Errors carry no position.
class JsonValueSource final : public JsonSource {
 public:
  explicit JsonValueSource(const nlohmann::json& root);
  ~JsonValueSource() override;

  Decoded<JsonKind> peek() override;
  Decoded<bool> take_null() override;
  Decoded<bool> read_bool() override;
  Decoded<std::uint64_t> read_unsigned(std::string_view type_name) override;
  Decoded<std::int64_t> read_signed(std::string_view type_name) override;
  Decoded<double> read_float() override;
  Decoded<std::string_view> read_str(std::string_view expecting) override;
  Decoded<void> begin_array() override;
  Decoded<bool> next_element() override;
  Decoded<void> end_array() override;
  Decoded<void> begin_object() override;
  Decoded<std::optional<std::string_view>> next_key() override;
  Decoded<void> skip_value() override;
  Decoded<Content> capture() override;
  Decoded<void> read_json(nlohmann::json& out) override;
  Decoded<EnumHead> begin_enum(std::string_view enum_name) override;
  Decoded<void> end_enum(const EnumHead& head) override;
  bool struct_variant_accepts_array() const override { return false; }
  DecodeError invalid_type(std::string_view expecting) override;
  DecodeError error(std::string message) override { return DecodeError(std::move(message)); }
  DecodeError locate(DecodeError e) override { return e; }

 private:
  // An array or object being walked (defined in the source file, where the
  // JSON value type is complete).
  struct Frame;

  const nlohmann::json* next_;
  std::vector<Frame> stack_;
};

}  // namespace corvane::core::encoding
