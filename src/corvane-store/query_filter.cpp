/*
 * Renders a filter as a single string by passing each criterion to one helper, which writes its
 * name and then its value or None.
 */
#include "corvane-store/query_filter.hpp"

#include <sstream>

namespace corvane::store {

namespace {

// `show` runs only when a value is present, so the printers need no check of their own. With limit
// 10 and no offset the text ends "limit: Some(10), offset: None }".
template <class T, class F>
void field(std::ostringstream& os, const char* name, const std::optional<T>& v, F show, bool last = false) {
  os << name << ": ";
  if (v) {
    os << "Some(";
    show(*v);
    os << ")";
  } else {
    os << "None";
  }
  if (!last) os << ", ";
}

}  // namespace

std::string debug_text(const QueryFilter& f) {
  std::ostringstream os;
  auto quoted = [&](std::string_view s) { os << '"' << s << '"'; };
  auto text = [&](const auto& s) { quoted(s); };
  // For types that give their text through view() rather than converting to one.
  auto shared = [&](const auto& s) { quoted(s.view()); };
  auto number = [&](const auto& n) { os << n; };
  os << "QueryFilter { ";
  field(os, "data_hash", f.data_hash, shared);
  field(os, "attributed_to", f.attributed_to, shared);
  field(os, "braid_type", f.braid_type, [&](const auto& t) { os << core::braid::debug_text(t); });
  field(os, "created_after", f.created_after, [&](const auto& t) { os << t.nanos; });
  field(os, "created_before", f.created_before, [&](const auto& t) { os << t.nanos; });
  field(os, "mime_type", f.mime_type, text);
  field(os, "tag", f.tag, text);
  field(os, "source_ambrel", f.source_ambrel, text);
  field(os, "niche", f.niche, text);
  field(os, "source_gate", f.source_gate, text);
  field(os, "limit", f.limit, number);
  // The flag leaves out the separator; a field added after this one must take it over, or the two
  // run together.
  field(os, "offset", f.offset, number, true);
  os << " }";
  return os.str();
}

}  // namespace corvane::store
