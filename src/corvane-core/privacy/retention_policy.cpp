#include "corvane-core/privacy/retention_policy.hpp"

#include "corvane-core/agents/debug_quote.hpp"

namespace corvane::core::privacy {

namespace {
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

std::ostream& operator<<(std::ostream& os, const RetentionPolicy& r) {
  using R = RetentionPolicy;
  std::visit(Overloaded{[&](const R::Indefinite&) { os << "Indefinite"; },
                        [&](const R::Duration& d) { os << "Duration(" << d.duration << ")"; },
                        [&](const R::Until& u) { os << "Until(" << u.time << ")"; },
                        [&](const R::UntilOrphaned&) { os << "UntilOrphaned"; },
                        [&](const R::LegalHold& h) {
                          os << "LegalHold { reason: " << agents::debug_quote(h.reason)
                             << ", placed_at: " << h.placed_at << " }";
                        }},
             r.value());
  return os;
}

}  // namespace corvane::core::privacy

namespace corvane::core::encoding {

using privacy::DurationSecs;
using privacy::RetentionPolicy;
using privacy::SystemTimeSecs;
using LegalHold = RetentionPolicy::LegalHold;
using HoldFields = RecordCodec<LegalHold>;

void Codec<RetentionPolicy>::write_text(JsonTextWriter& w, const RetentionPolicy& v) {
  if (const auto* d = std::get_if<RetentionPolicy::Duration>(&v.value())) {
    write_variant_text(w, v.name(), [&] { Codec<DurationSecs>::write_text(w, d->duration); });
  } else if (const auto* u = std::get_if<RetentionPolicy::Until>(&v.value())) {
    write_variant_text(w, v.name(), [&] { Codec<SystemTimeSecs>::write_text(w, u->time); });
  } else if (const auto* h = std::get_if<LegalHold>(&v.value())) {
    write_variant_text(w, v.name(), [&] { HoldFields::write_text(w, *h); });
  } else {
    w.string(v.name());
  }
}

nlohmann::json Codec<RetentionPolicy>::to_value(const RetentionPolicy& v) {
  if (const auto* d = std::get_if<RetentionPolicy::Duration>(&v.value())) {
    return variant_value(v.name(), Codec<DurationSecs>::to_value(d->duration));
  }
  if (const auto* u = std::get_if<RetentionPolicy::Until>(&v.value())) {
    return variant_value(v.name(), Codec<SystemTimeSecs>::to_value(u->time));
  }
  if (const auto* h = std::get_if<LegalHold>(&v.value())) return variant_value(v.name(), HoldFields::to_value(*h));
  return std::string(v.name());
}

Decoded<RetentionPolicy> Codec<RetentionPolicy>::read(JsonSource& src) {
  auto head = read_variant_head(src, "RetentionPolicy", RetentionPolicy::kNames);
  if (!head) return tl::unexpected(head.error());
  const auto finish = [&](RetentionPolicy r) -> Decoded<RetentionPolicy> {
    if (auto ok = src.end_enum(head->head); !ok) return tl::unexpected(ok.error());
    return r;
  };
  switch (head->index) {
    case 0:
    case 3:
      if (auto ok = read_unit_payload(src, head->head); !ok) return tl::unexpected(ok.error());
      return head->index == 0 ? RetentionPolicy::indefinite() : RetentionPolicy::until_orphaned();
    case 1:
    case 2: {
      if (auto ok = expect_payload(src, head->head, false); !ok) return tl::unexpected(ok.error());
      auto secs = Codec<std::uint64_t>::read(src);
      if (!secs) return tl::unexpected(secs.error());
      return finish(head->index == 1 ? RetentionPolicy::duration(*secs) : RetentionPolicy::until(*secs));
    }
    default: {
      if (auto ok = expect_payload(src, head->head, true); !ok) return tl::unexpected(ok.error());
      auto hold = read_struct_variant<LegalHold>(src);
      if (!hold) return tl::unexpected(hold.error());
      return finish(std::move(*hold));
    }
  }
}

std::size_t Codec<RetentionPolicy>::size(const RetentionPolicy& v) {
  std::size_t n = compact::varint_size(v.index());
  if (const auto* d = std::get_if<RetentionPolicy::Duration>(&v.value())) n += Codec<DurationSecs>::size(d->duration);
  if (const auto* u = std::get_if<RetentionPolicy::Until>(&v.value())) n += Codec<SystemTimeSecs>::size(u->time);
  if (const auto* h = std::get_if<LegalHold>(&v.value())) n += HoldFields::size(*h);
  return n;
}

void Codec<RetentionPolicy>::encode(compact::Writer& w, const RetentionPolicy& v) {
  w.varint(v.index());
  if (const auto* d = std::get_if<RetentionPolicy::Duration>(&v.value())) Codec<DurationSecs>::encode(w, d->duration);
  if (const auto* u = std::get_if<RetentionPolicy::Until>(&v.value())) Codec<SystemTimeSecs>::encode(w, u->time);
  if (const auto* h = std::get_if<LegalHold>(&v.value())) HoldFields::encode(w, *h);
}

Decoded<RetentionPolicy> Codec<RetentionPolicy>::decode(compact::Reader& r) {
  auto index = r.variant_index(static_cast<std::uint32_t>(RetentionPolicy::kNames.size()));
  if (!index) return tl::unexpected(index.error());
  switch (*index) {
    case 0:
      return RetentionPolicy::indefinite();
    case 3:
      return RetentionPolicy::until_orphaned();
    case 1:
    case 2: {
      auto secs = r.varint();
      if (!secs) return tl::unexpected(secs.error());
      return *index == 1 ? RetentionPolicy::duration(*secs) : RetentionPolicy::until(*secs);
    }
    default: {
      auto hold = HoldFields::decode(r);
      if (!hold) return tl::unexpected(hold.error());
      return RetentionPolicy(std::move(*hold));
    }
  }
}

}  // namespace corvane::core::encoding
