/*
 * Presents the decoded pairs of a query string as one flat object, for a record reader that pulls
 * its members one at a time. split() makes the pairs, begin_object() opens the object, and each
 * next_key() moves on to the next pair. The read calls then take that pair's text through value()
 * without consuming it. Arrays and nested objects are refused, since a member is plain text.
 */
#include "corvane-service/http/query_source.hpp"

#include <charconv>

#include "corvane-core/encoding/messages.hpp"
#include "corvane-service/http/percent.hpp"

namespace corvane::service::http {

namespace enc = core::encoding;
namespace msg = core::encoding::messages;

std::optional<QuerySource::Pairs> QuerySource::split(std::string_view query) {
  Pairs out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      auto key = percent_decode(pair.substr(0, eq), true);
      // A pair without '=' is a key with an empty value: "a&b=1=2" gives ("a", "") and ("b",
      // "1=2").
      auto val = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
      if (!key || !val) return std::nullopt;
      out.emplace_back(std::move(*key), std::move(*val));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// The current pair is the one before next_, so there is none before the first key (0) or after the
// end (size + 1). With two pairs, next_ at 1 or 2 names pair 0 or 1, and 3 names nothing.
const std::string* QuerySource::value() const {
  if (!opened_ || next_ == 0 || next_ > pairs_.size()) return nullptr;
  return &pairs_[next_ - 1].second;
}

enc::Decoded<enc::JsonKind> QuerySource::peek() {
  return opened_ ? enc::JsonKind::String : enc::JsonKind::Object;
}

enc::DecodeError QuerySource::invalid_type(std::string_view expecting) {
  if (const std::string* v = value()) return error(msg::invalid_type(msg::found_string(*v), expecting));
  return error(msg::invalid_type(msg::kFoundMap, expecting));
}

enc::Decoded<bool> QuerySource::read_bool() {
  if (const std::string* v = value()) {
    if (*v == "true") return true;
    if (*v == "false") return false;
  }
  return tl::unexpected(invalid_type("a boolean"));
}

namespace {

template <class N>
enc::Decoded<N> parse_decimal(const std::string* v, QuerySource& src) {
  if (v == nullptr) return tl::unexpected(src.error("expected a number"));
  if (v->empty()) return tl::unexpected(src.error("cannot parse integer from empty string"));
  N n{};
  const char* first = v->data();
  const char* last = first + v->size();
  if constexpr (std::is_unsigned_v<N>) {
    if (*first == '-' || *first == '+') return tl::unexpected(src.error("invalid digit found in string"));
  }
  const auto [ptr, ec] = std::from_chars(first, last, n);
  if (ec == std::errc::result_out_of_range) return tl::unexpected(src.error("number too large to fit in target type"));
  // Stopping short of last means trailing text, so "12x" is refused rather than read as 12. A
  // signed number with a leading '+' fails here too, as from_chars does not take one.
  if (ec != std::errc() || ptr != last) return tl::unexpected(src.error("invalid digit found in string"));
  return n;
}

}  // namespace

enc::Decoded<std::uint64_t> QuerySource::read_unsigned(std::string_view) {
  return parse_decimal<std::uint64_t>(value(), *this);
}
enc::Decoded<std::int64_t> QuerySource::read_signed(std::string_view) {
  return parse_decimal<std::int64_t>(value(), *this);
}
enc::Decoded<double> QuerySource::read_float() {
  const std::string* v = value();
  double d = 0;
  if (v != nullptr) {
    const auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), d);
    if (ec == std::errc() && ptr == v->data() + v->size()) return d;
  }
  return tl::unexpected(error("invalid float literal"));
}

enc::Decoded<std::string_view> QuerySource::read_str(std::string_view expecting) {
  // The view points into pairs_, so it must not outlive this source.
  if (const std::string* v = value()) return std::string_view(*v);
  return tl::unexpected(invalid_type(expecting));
}

enc::Decoded<void> QuerySource::begin_array() { return tl::unexpected(invalid_type("a sequence")); }
enc::Decoded<bool> QuerySource::next_element() { return tl::unexpected(error("unexpected sequence")); }
enc::Decoded<void> QuerySource::end_array() { return tl::unexpected(error("unexpected sequence")); }

enc::Decoded<void> QuerySource::begin_object() {
  // The object opens once; a second call means the reader wants an object inside a member.
  if (opened_) return tl::unexpected(invalid_type("a map"));
  opened_ = true;
  return {};
}

enc::Decoded<std::optional<std::string_view>> QuerySource::next_key() {
  if (next_ >= pairs_.size()) {
    // One past the size, not the size itself, which would leave value() on the last pair after the
    // keys have ended.
    next_ = pairs_.size() + 1;
    return std::optional<std::string_view>();
  }
  // The increment makes this key's pair the one value() returns.
  return std::optional<std::string_view>(pairs_[next_++].first);
}

// Nothing to step over: next_key() alone moves the position, whether or not the value was read.
enc::Decoded<void> QuerySource::skip_value() { return {}; }

enc::Decoded<enc::Content> QuerySource::capture() {
  if (const std::string* v = value()) return enc::Content{*v};
  return tl::unexpected(error("unexpected map"));
}

enc::Decoded<enc::EnumHead> QuerySource::begin_enum(std::string_view) {
  if (const std::string* v = value()) return enc::EnumHead{*v, false};
  return tl::unexpected(invalid_type("an enumeration"));
}
enc::Decoded<void> QuerySource::end_enum(const enc::EnumHead&) { return {}; }

}  // namespace corvane::service::http
