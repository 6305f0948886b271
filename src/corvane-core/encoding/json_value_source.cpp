/*
 * Serves a reader from a JSON tree already in memory, with one pointer, next_, at the value to be
 * read and a stack of frames for the containers around it. A read that accepts the value clears
 * next_, so a value is read once; next_element(), next_key() and begin_enum() point it at the next
 * one. A read that meets the wrong type ends in invalid_type(), which uses the value up as well.
 * Pointers and iterators lead straight into the tree, so it must outlive the source and stay
 * unchanged during the walk.
 */
#include "corvane-core/encoding/json_value_source.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "corvane-core/encoding/messages.hpp"

namespace corvane::core::encoding {

namespace {

using Type = nlohmann::json::value_t;

// A discarded value counts as null here and in peek(), describe() and copy_read(); the four have
// to agree, or a value would be announced as one kind and read as another.
bool is_null(const nlohmann::json& v) { return v.type() == Type::null || v.type() == Type::discarded; }
bool is_seq(const nlohmann::json& v) { return v.type() == Type::array || v.type() == Type::binary; }

// The found-text of a value, as Content::describe() gives it.
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case Type::null:
    case Type::discarded: return std::string(messages::kFoundNull);
    case Type::boolean: return messages::found_bool(v.get<bool>());
    case Type::number_unsigned: return messages::found_unsigned(v.get<std::uint64_t>());
    case Type::number_integer: {
      const auto i = v.get<std::int64_t>();
      return i >= 0 ? messages::found_unsigned(static_cast<std::uint64_t>(i)) : messages::found_signed(i);
    }
    case Type::number_float: return messages::found_float(v.get<double>());
    case Type::string: return messages::found_string(v.get_ref<const std::string&>());
    case Type::array:
    case Type::binary: return std::string(messages::kFoundSequence);
    case Type::object: return std::string(messages::kFoundMap);
  }
  return std::string(messages::kFoundNull);
}

}  // namespace

// A binary value reads as an empty array.
struct JsonValueSource::Frame {
  // Arrays are walked by index and size, objects by the iterator. The container pointer is kept
  // for indexing and for finding the object's end.
  const nlohmann::json* container = nullptr;
  nlohmann::json::const_iterator it;
  std::size_t index = 0;
  std::size_t size = 0;
};

JsonValueSource::JsonValueSource(const nlohmann::json& root) : next_(&root) {}

JsonValueSource::~JsonValueSource() = default;

// Leaves next_ where it is, so the read that follows still finds the value. The three number types
// share one kind, and the read calls tell them apart.
Decoded<JsonKind> JsonValueSource::peek() {
  if (next_ == nullptr) return tl::unexpected(error("EOF while parsing a value"));
  switch (next_->type()) {
    case Type::null:
    case Type::discarded: return JsonKind::Null;
    case Type::boolean: return JsonKind::Bool;
    case Type::number_unsigned:
    case Type::number_integer:
    case Type::number_float: return JsonKind::Number;
    case Type::string: return JsonKind::String;
    case Type::array:
    case Type::binary: return JsonKind::Array;
    case Type::object: return JsonKind::Object;
  }
  return JsonKind::Null;
}

Decoded<bool> JsonValueSource::take_null() {
  if (next_ != nullptr && is_null(*next_)) {
    next_ = nullptr;
    return true;
  }
  // Nothing is consumed on false, so the caller can go on to read the value as something else.
  return false;
}

DecodeError JsonValueSource::invalid_type(std::string_view expecting) {
  // The read calls also come here when next_ is null, so reading past the end gives this error and
  // not a type error.
  if (next_ == nullptr) return error("EOF while parsing a value");
  const nlohmann::json* v = std::exchange(next_, nullptr);
  return error(messages::invalid_type(describe(*v), expecting));
}

Decoded<bool> JsonValueSource::read_bool() {
  if (next_ != nullptr && next_->type() == Type::boolean) return std::exchange(next_, nullptr)->get<bool>();
  return tl::unexpected(invalid_type("a boolean"));
}

// Accepts either integer type as long as the value fits. A signed 7 reads as 7, while -7 is the
// right type with a bad value and so gives an invalid value error, not an invalid type one.
Decoded<std::uint64_t> JsonValueSource::read_unsigned(std::string_view type_name) {
  if (next_ != nullptr) {
    if (next_->type() == Type::number_unsigned) return std::exchange(next_, nullptr)->get<std::uint64_t>();
    if (next_->type() == Type::number_integer) {
      const auto i = std::exchange(next_, nullptr)->get<std::int64_t>();
      if (i >= 0) return static_cast<std::uint64_t>(i);
      return tl::unexpected(error(messages::invalid_value(messages::found_signed(i), type_name)));
    }
  }
  return tl::unexpected(invalid_type(type_name));
}

Decoded<std::int64_t> JsonValueSource::read_signed(std::string_view type_name) {
  if (next_ != nullptr) {
    if (next_->type() == Type::number_integer) return std::exchange(next_, nullptr)->get<std::int64_t>();
    if (next_->type() == Type::number_unsigned) {
      const auto u = std::exchange(next_, nullptr)->get<std::uint64_t>();
      // 9223372036854775807 still fits and passes; 9223372036854775808 is refused here, before the
      // cast could turn it negative.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return tl::unexpected(error(messages::invalid_value(messages::found_unsigned(u), type_name)));
      }
      return static_cast<std::int64_t>(u);
    }
  }
  return tl::unexpected(invalid_type(type_name));
}

Decoded<double> JsonValueSource::read_float() {
  if (next_ != nullptr) {
    switch (next_->type()) {
      case Type::number_float: return std::exchange(next_, nullptr)->get<double>();
      // Integers are accepted as floats. Above 2^53 the conversion may round, so 9007199254740993
      // reads as 9007199254740992.
      case Type::number_unsigned:
        return static_cast<double>(std::exchange(next_, nullptr)->get<std::uint64_t>());
      case Type::number_integer:
        return static_cast<double>(std::exchange(next_, nullptr)->get<std::int64_t>());
      default: break;
    }
  }
  return tl::unexpected(invalid_type("f64"));
}

Decoded<std::string_view> JsonValueSource::read_str(std::string_view expecting) {
  if (next_ != nullptr && next_->type() == Type::string) {
    // The view points at the string inside the tree, not at a copy, so it stays valid only while
    // that string does.
    return std::string_view(std::exchange(next_, nullptr)->get_ref<const std::string&>());
  }
  return tl::unexpected(invalid_type(expecting));
}

Decoded<void> JsonValueSource::begin_array() {
  if (next_ == nullptr || !is_seq(*next_)) return tl::unexpected(invalid_type("a sequence"));
  const nlohmann::json* a = std::exchange(next_, nullptr);
  // A binary value gets size 0 whatever it holds, so next_element() ends at once and never indexes
  // into it.
  stack_.push_back(Frame{a, a->cbegin(), 0, a->type() == Type::array ? a->size() : 0});
  return {};
}

// Needs an array opened by begin_array(). Clearing next_ first drops an element the caller left
// unread, and after the last element it leaves nothing to read.
Decoded<bool> JsonValueSource::next_element() {
  Frame& f = stack_.back();
  next_ = nullptr;
  if (f.index >= f.size) return false;
  next_ = &(*f.container)[f.index++];
  return true;
}

Decoded<void> JsonValueSource::end_array() {
  // The frame is copied because the pop destroys it and its counts are still needed. Stopping
  // after 2 of 3 elements closes the array all the same and reports the full length, 3.
  const Frame f = stack_.back();
  stack_.pop_back();
  next_ = nullptr;
  if (f.index < f.size) {
    return tl::unexpected(error(messages::invalid_length(f.size, "fewer elements in array")));
  }
  return {};
}

Decoded<void> JsonValueSource::begin_object() {
  if (next_ == nullptr || next_->type() != Type::object) return tl::unexpected(invalid_type("a map"));
  const nlohmann::json* o = std::exchange(next_, nullptr);
  stack_.push_back(Frame{o, o->cbegin(), 0, o->size()});
  return {};
}

// Closes the object itself when the keys run out, so an object has no separate end call and the
// caller must not ask again after the empty result.
Decoded<std::optional<std::string_view>> JsonValueSource::next_key() {
  Frame& f = stack_.back();
  if (f.it == f.container->cend()) {
    stack_.pop_back();
    next_ = nullptr;
    return std::nullopt;
  }
  // The frame moves on to the following member before this one is read, so a value that is skipped
  // or left unread does not hold up the walk. The key returned is a view into the tree.
  const auto it = f.it++;
  next_ = &it.value();
  return std::optional<std::string_view>(it.key());
}

Decoded<void> JsonValueSource::skip_value() {
  // The value is already in memory, so dropping the pointer skips everything nested under it.
  next_ = nullptr;
  return {};
}

Decoded<Content> JsonValueSource::capture() {
  if (next_ == nullptr) return tl::unexpected(error("EOF while parsing a value"));
  return Content::from_value(*std::exchange(next_, nullptr));
}

namespace {

// A copy of `v` as Content::from_value and content_to_value together give
// it (integers at or above zero unsigned, a binary value an empty array, a
// discarded one null), made once: arrays at their size.
void copy_read(const nlohmann::json& v, nlohmann::json& out) {
  switch (v.type()) {
    case Type::null:
    case Type::discarded: out = nullptr; return;
    case Type::number_integer: {
      const auto i = v.get<std::int64_t>();
      if (i >= 0) {
        out = static_cast<std::uint64_t>(i);
      } else {
        out = i;
      }
      return;
    }
    case Type::binary: out = nlohmann::json::array(); return;
    case Type::array: {
      out = nlohmann::json::array();
      auto& items = out.get_ref<nlohmann::json::array_t&>();
      items.reserve(v.size());
      for (const auto& e : v) copy_read(e, items.emplace_back());
      return;
    }
    case Type::object: {
      out = nlohmann::json::object();
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      for (auto it = v.begin(); it != v.end(); ++it) {
        // Members arrive in key order, so the end is the right hint for each insertion and no
        // search is needed.
        copy_read(it.value(), members.emplace_hint(members.end(), it.key(), nullptr)->second);
      }
      return;
    }
    default: out = v; return;
  }
}

}  // namespace

Decoded<void> JsonValueSource::read_json(nlohmann::json& out) {
  if (next_ == nullptr) return tl::unexpected(error("EOF while parsing a value"));
  copy_read(*std::exchange(next_, nullptr), out);
  return {};
}

// Accepts two forms: the string "A" names a variant and leaves nothing to read, while {"A": 5}
// names it and leaves next_ at 5. An object with no members or several is refused.
Decoded<EnumHead> JsonValueSource::begin_enum(std::string_view /*enum_name*/) {
  if (next_ != nullptr) {
    if (next_->type() == Type::string) {
      return EnumHead{std::exchange(next_, nullptr)->get<std::string>(), false};
    }
    if (next_->type() == Type::object) {
      if (next_->size() != 1) {
        next_ = nullptr;
        return tl::unexpected(error(messages::invalid_value(messages::kFoundMap, "map with a single key")));
      }
      const nlohmann::json* o = next_;
      auto it = o->cbegin();
      EnumHead head{it.key(), true};
      next_ = &it.value();
      // The frame is already at its end, with the iterator past the only member. It is there for
      // end_enum() to pop.
      stack_.push_back(Frame{o, std::next(it), 1, 1});
      return head;
    }
  }
  return tl::unexpected(invalid_type("string or map"));
}

// Takes the head begin_enum() returned, since the payload flag decides whether a frame is popped.
// Containers opened inside the payload must be closed first, or the wrong frame would go.
Decoded<void> JsonValueSource::end_enum(const EnumHead& head) {
  if (head.has_payload) stack_.pop_back();
  next_ = nullptr;
  return {};
}

}  // namespace corvane::core::encoding
