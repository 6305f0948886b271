#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-core/trace/level.hpp"

// Trace spans: a named, levelled stretch of work with recorded fields. Log
// records written while a span is entered carry it (see span_stack.hpp and
// log_format.hpp).
namespace corvane::core::trace {

// One field of a span. A field declared without a value is not shown until
// it is recorded.
struct Field {
  std::string name;
  std::optional<std::string> value;
};

// What a span holds at one moment; what tests and the log formatter read.
struct SpanSnapshot {
  std::uint64_t id = 0;
  std::string name;
  std::string target;
  Level level = Level::info;
  std::vector<Field> fields;

  // The value recorded for `field`, or nothing (unknown or not yet recorded).
  [[nodiscard]] std::optional<std::string> field(std::string_view field) const;
};

// Whether spans and records of this level are written by the process's
// logger at the moment.
[[nodiscard]] bool enabled(Level level) noexcept;

// A handle to a span; copies share it. A span is only made when its level is
// enabled: otherwise the handle is empty, and entering it or recording into
// it does nothing. Recording is thread-safe.
class Span {
 public:
  Span() = default;

  [[nodiscard]] static Span open(Level level, std::string_view target, std::string_view name,
                                 std::vector<Field> fields = {});

  explicit operator bool() const noexcept { return data_ != nullptr; }

  // Sets a field's value; a field the span did not declare is added last.
  void record(std::string_view field, std::string value) const;

  // 0 for an empty handle; unique per span in the process otherwise.
  [[nodiscard]] std::uint64_t id() const noexcept;
  [[nodiscard]] SpanSnapshot snapshot() const;
  // `name{field=value field=value}`, or the bare name without recorded fields.
  void append_text(std::string& out) const;

 private:
  struct Data;
  std::shared_ptr<Data> data_;
};

}  // namespace corvane::core::trace
