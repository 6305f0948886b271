/*
 * Reads a Content tree in place, one value at a time. next_ points at the value due to be read and
 * is null once that value is consumed; stack_ holds a frame for each open array, object or enum
 * payload, with the index of its next child. Stepping into a child sets next_, and a read, capture
 * or skip clears it again. The stepping and closing methods use the top frame unchecked, so each
 * needs its matching begin call first.
 */
#include "corvane-core/encoding/content_source.hpp"

#include <limits>

#include "corvane-core/encoding/messages.hpp"

namespace corvane::core::encoding {

Decoded<const Content*> ContentSource::take() {
  // Codecs only read where a value stands; anything else is a codec fault,
  // reported rather than trusted.
  if (next_ == nullptr) return tl::unexpected(error("EOF while parsing a value"));
  // Clearing next_ makes a second read of the same value fail instead of returning it twice.
  const Content* c = next_;
  next_ = nullptr;
  return c;
}

Decoded<JsonKind> ContentSource::peek() {
  if (next_ == nullptr) return tl::unexpected(error("EOF while parsing a value"));
  // The numbers are positions in Content's variant, so reordering its alternatives means changing
  // them here; 2, 3 and 4 are the unsigned, signed and floating numbers.
  switch (next_->value.index()) {
    case 0: return JsonKind::Null;
    case 1: return JsonKind::Bool;
    case 2:
    case 3:
    case 4: return JsonKind::Number;
    case 5: return JsonKind::String;
    case 6: return JsonKind::Array;
    default: return JsonKind::Object;
  }
}

// False covers both a non-null value and no value at all. next_ is left alone then, so the
// following read can take the value or report the error.
Decoded<bool> ContentSource::take_null() {
  if (next_ != nullptr && next_->is_null()) {
    next_ = nullptr;
    return true;
  }
  return false;
}

// Consumes the offending value. With none due it gives take()'s end-of-input error instead, which
// is why the readers can fall through to it with a null next_.
DecodeError ContentSource::invalid_type(std::string_view expecting) {
  auto c = take();
  if (!c) return c.error();
  return error(messages::invalid_type((*c)->describe(), expecting));
}

Decoded<bool> ContentSource::read_bool() {
  if (next_ != nullptr) {
    if (const bool* b = std::get_if<bool>(&next_->value)) {
      next_ = nullptr;
      return *b;
    }
  }
  return tl::unexpected(invalid_type("a boolean"));
}

Decoded<std::uint64_t> ContentSource::read_unsigned(std::string_view type_name) {
  if (next_ != nullptr) {
    if (const auto* u = std::get_if<std::uint64_t>(&next_->value)) {
      next_ = nullptr;
      return *u;
    }
    // A signed alternative is an invalid value rather than an invalid type: the kind is right, but
    // the number, such as -1, does not fit.
    if (const auto* i = std::get_if<std::int64_t>(&next_->value)) {
      next_ = nullptr;
      return tl::unexpected(error(messages::invalid_value(messages::found_signed(*i), type_name)));
    }
  }
  return tl::unexpected(invalid_type(type_name));
}

Decoded<std::int64_t> ContentSource::read_signed(std::string_view type_name) {
  if (next_ != nullptr) {
    if (const auto* i = std::get_if<std::int64_t>(&next_->value)) {
      next_ = nullptr;
      return *i;
    }
    if (const auto* u = std::get_if<std::uint64_t>(&next_->value)) {
      next_ = nullptr;
      // Tested before the cast, since 9223372036854775808 would turn negative in 64 signed bits.
      if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return tl::unexpected(error(messages::invalid_value(messages::found_unsigned(*u), type_name)));
      }
      return static_cast<std::int64_t>(*u);
    }
  }
  return tl::unexpected(invalid_type(type_name));
}

// Integers are accepted too, but beyond 2^53 the conversion may round: 9007199254740993 becomes
// 9007199254740992.
Decoded<double> ContentSource::read_float() {
  if (next_ != nullptr) {
    const auto& v = next_->value;
    if (const auto* f = std::get_if<double>(&v)) {
      next_ = nullptr;
      return *f;
    }
    if (const auto* u = std::get_if<std::uint64_t>(&v)) {
      next_ = nullptr;
      return static_cast<double>(*u);
    }
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
      next_ = nullptr;
      return static_cast<double>(*i);
    }
  }
  return tl::unexpected(invalid_type("f64"));
}

// The view refers to the string inside the tree, so it must not outlive that string or be used
// after it is moved out.
Decoded<std::string_view> ContentSource::read_str(std::string_view expecting) {
  if (next_ != nullptr) {
    if (const auto* s = next_->str()) {
      next_ = nullptr;
      return std::string_view(*s);
    }
  }
  return tl::unexpected(invalid_type(expecting));
}

// In the taking mode the string is moved out of the tree, so its node no longer holds a dependable
// text and should not be read again.
Decoded<std::string> ContentSource::read_string(std::string_view expecting) {
  if (strings_ == Strings::Copied) return JsonSource::read_string(expecting);
  if (next_ != nullptr) {
    if (const auto* s = next_->str()) {
      next_ = nullptr;
      // Every value under a root given with Strings::Taken is the
      // caller's, to be emptied.
      return std::move(*const_cast<std::string*>(s));
    }
  }
  return tl::unexpected(invalid_type(expecting));
}

Decoded<void> ContentSource::begin_array() {
  if (next_ == nullptr || next_->seq() == nullptr) return tl::unexpected(invalid_type("a sequence"));
  stack_.push_back(Frame{next_->seq(), nullptr, 0});
  next_ = nullptr;
  return {};
}

// An element the caller left unread is simply dropped. At the end the frame stays on the stack for
// end_array() to pop.
Decoded<bool> ContentSource::next_element() {
  Frame& f = stack_.back();
  next_ = nullptr;
  if (f.index >= f.seq->size()) return false;
  next_ = &(*f.seq)[f.index++];
  return true;
}

// Fails if elements remain: stopping after 2 of 3 gives an invalid length of 3. The frame is
// copied first because popping destroys it.
Decoded<void> ContentSource::end_array() {
  const Frame f = stack_.back();
  stack_.pop_back();
  next_ = nullptr;
  if (f.index < f.seq->size()) {
    return tl::unexpected(error(messages::invalid_length(f.seq->size(), "fewer elements in array")));
  }
  return {};
}

Decoded<void> ContentSource::begin_object() {
  if (next_ == nullptr || next_->map() == nullptr) return tl::unexpected(invalid_type("a map"));
  stack_.push_back(Frame{nullptr, next_->map(), 0});
  next_ = nullptr;
  return {};
}

// At the end this pops the object's frame itself, unlike next_element(), so another call after
// nullopt would act on the enclosing frame.
Decoded<std::optional<std::string_view>> ContentSource::next_key() {
  Frame& f = stack_.back();
  if (f.index >= f.map->size()) {
    stack_.pop_back();
    next_ = nullptr;
    return std::nullopt;
  }
  const auto& [key, value] = (*f.map)[f.index++];
  next_ = &value;
  return std::optional<std::string_view>(key);
}

Decoded<void> ContentSource::skip_value() {
  next_ = nullptr;
  return {};
}

// Copies the whole subtree, leaving the original in place even when strings are to be taken.
Decoded<Content> ContentSource::capture() {
  auto c = take();
  if (!c) return tl::unexpected(c.error());
  return **c;
}

// A string "A" is a variant without payload; {"A": 5} names A and leaves next_ on the 5.
Decoded<EnumHead> ContentSource::begin_enum(std::string_view /*enum_name*/) {
  if (next_ != nullptr) {
    if (const auto* s = next_->str()) {
      next_ = nullptr;
      return EnumHead{*s, false};
    }
    if (const auto* m = next_->map()) {
      if (m->size() != 1) {
        next_ = nullptr;
        return tl::unexpected(error(messages::invalid_value(messages::kFoundMap, "map with a single key")));
      }
      // Index 1 marks the only member as already handed out. The frame is there for end_enum() to
      // pop.
      stack_.push_back(Frame{nullptr, m, 1});
      next_ = &m->front().second;
      return EnumHead{m->front().first, true};
    }
  }
  return tl::unexpected(invalid_type("string or map"));
}

// `head` must come from the matching begin_enum(), because has_payload decides whether a frame is
// popped.
Decoded<void> ContentSource::end_enum(const EnumHead& head) {
  if (head.has_payload) stack_.pop_back();
  next_ = nullptr;
  return {};
}

}  // namespace corvane::core::encoding
