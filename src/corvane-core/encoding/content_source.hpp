#pragma once

#include <vector>

#include "corvane-core/encoding/json_source.hpp"

namespace corvane::core::encoding {

// Reads a value already held in memory: an in-memory JSON value (Mode::Value)
// or the neutral buffer of an untagged or internally tagged enumeration
// (Mode::Buffer). The two differ only where the reader rules say so: a struct
// variant's fields may come as an array from a buffer, not from a value.
// Errors carry no position.
class ContentSource final : public JsonSource {
 public:
  enum class Mode { Value, Buffer };
  // What read_string() does with a string of the buffer: copies it, or
  // takes it, leaving it empty, from a buffer read once and dropped after.
  enum class Strings { Copied, Taken };

  ContentSource(const Content& root, Mode mode) : next_(&root), mode_(mode) {}
  // A buffer the caller gives up: its strings are taken.
  ContentSource(Content& root, Mode mode, Strings strings) : next_(&root), mode_(mode), strings_(strings) {}

  Decoded<JsonKind> peek() override;
  Decoded<bool> take_null() override;
  Decoded<bool> read_bool() override;
  Decoded<std::uint64_t> read_unsigned(std::string_view type_name) override;
  Decoded<std::int64_t> read_signed(std::string_view type_name) override;
  Decoded<double> read_float() override;
  Decoded<std::string_view> read_str(std::string_view expecting) override;
  Decoded<std::string> read_string(std::string_view expecting) override;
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
  bool struct_variant_accepts_array() const override { return mode_ == Mode::Buffer; }
  DecodeError invalid_type(std::string_view expecting) override;
  DecodeError error(std::string message) override { return DecodeError(std::move(message)); }
  DecodeError locate(DecodeError e) override { return e; }

 private:
  struct Frame {
    const Content::Seq* seq = nullptr;
    const Content::Map* map = nullptr;
    std::size_t index = 0;
  };

  // The value to be read next; taking it leaves nothing pending.
  [[nodiscard]] Decoded<const Content*> take();

  const Content* next_;
  Mode mode_;
  Strings strings_ = Strings::Copied;
  std::vector<Frame> stack_;
};

}  // namespace corvane::core::encoding
