// Creates whose one text member is as long as a frame or a line takes, many
// at once: what the server holds of a request's text between its bytes and
// the store (or the refusal) must all be counted, whether the create is
// stored or refused.
//
//   typed-creates-MEMBER  N (16) typed RPC frames of 8 MiB, completing
//                      together, each a create whose MEMBER holds a text of
//                      nearly 8 MiB, the rest small: create_braid's
//                      data_hash, mime_type, attributed_to, activity (its
//                      identifier), derived_from (one content hash),
//                      metadata.title, metadata.tags (one tag) or
//                      metadata.custom (one text); create_meta_braid's
//                      braid_ids (one identifier) or summary_type (a
//                      session's identifier). Each connection's text is its
//                      own.
//   large-texts-mixed  N (32) newline TCP "braid.query" lines of 8 MiB, each a
//                      tag filter of nearly 8 MiB, and N/2 typed create_braid
//                      frames of 8 MiB as in typed-creates-mime_type, all
//                      completing together.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "memory_budget_shape.hpp"

namespace memory_budget {

namespace {

using corvane::core::types::ContentHash;

// A text of `n` bytes: a prefix of its own, then filler.
std::string text_of(const std::string& prefix, std::size_t n) {
  std::string text = prefix;
  text.resize(std::max(n, prefix.size()), 'x');
  return text;
}

// A typed create_braid of a small braid of content `hash` with `change`
// applied to it.
template <class Change>
std::vector<std::uint8_t> create_frame(const std::string& hash, Change change) {
  rpc::CreateBraidRequest r;
  r.data_hash = ContentHash(hash);
  r.mime_type = "text/plain";
  r.size = 1;
  r.attributed_to = corvane::core::agents::Did(std::string("did:key:bench"));
  change(r);
  return rpc::request_frame(1, rpc::CorvaneRpcRequest{rpc::request::CreateBraid{std::move(r)}},
                            rpc::RelativeDeadline{120, 0});
}

// A typed create_meta_braid of one member with `change` applied to it.
template <class Change>
std::vector<std::uint8_t> meta_frame(const std::string& hash, Change change) {
  rpc::request::CreateMetaBraid meta{{corvane::core::types::BraidId(braid_id_of(hash))},
                                     corvane::core::braid::SummaryType::Session{"bench"}};
  change(meta);
  return rpc::request_frame(1, rpc::CorvaneRpcRequest{std::move(meta)}, rpc::RelativeDeadline{120, 0});
}

using FrameOf = std::vector<std::uint8_t> (*)(const std::string& hash, std::string text);

// Each member a typed create may carry a long text in, and the frame that
// carries `text` there.
const std::map<std::string, FrameOf>& typed_members() {
  using Request = rpc::CreateBraidRequest;
  static const std::map<std::string, FrameOf> members = {
      {"data_hash",
       [](const std::string& hash, std::string text) {
         (void)hash;
         return create_frame(text, [](Request&) {});
       }},
      {"mime_type",
       [](const std::string& hash, std::string text) {
         return create_frame(hash, [&](Request& r) { r.mime_type = std::move(text); });
       }},
      {"attributed_to",
       [](const std::string& hash, std::string text) {
         return create_frame(hash, [&](Request& r) { r.attributed_to = corvane::core::agents::Did(std::move(text)); });
       }},
      {"activity",
       [](const std::string& hash, std::string text) {
         return create_frame(hash, [&](Request& r) {
           auto activity =
               corvane::core::activities::Activity::builder(corvane::core::activities::ActivityType()).build();
           activity.id = corvane::core::activities::ActivityId(std::move(text));
           r.activity = std::move(activity);
         });
       }},
      {"derived_from",
       [](const std::string& hash, std::string text) {
         return create_frame(hash, [&](Request& r) {
           r.derived_from.push_back(corvane::core::entities::EntityReference::by_hash(std::move(text)));
         });
       }},
      {"title",
       [](const std::string& hash, std::string text) {
         return create_frame(hash, [&](Request& r) {
           r.metadata.emplace().title = corvane::core::types::SharedText(std::move(text));
         });
       }},
      {"tags",
       [](const std::string& hash, std::string text) {
         return create_frame(hash, [&](Request& r) { r.metadata.emplace().tags.emplace_back(std::move(text)); });
       }},
      {"custom",
       [](const std::string& hash, std::string text) {
         return create_frame(hash, [&](Request& r) { r.metadata.emplace().custom["note"] = std::move(text); });
       }},
      {"braid_ids",
       [](const std::string& hash, std::string text) {
         return meta_frame(hash, [&](rpc::request::CreateMetaBraid& m) { m.braid_ids.emplace_back(std::move(text)); });
       }},
      {"summary_type",
       [](const std::string& hash, std::string text) {
         return meta_frame(hash, [&](rpc::request::CreateMetaBraid& m) {
           m.summary_type = corvane::core::braid::SummaryType::Session{std::move(text)};
         });
       }},
  };
  return members;
}

// A group of `n` typed frames of 8 MiB, each with `member`'s text its own.
Group typed_creates(const std::string& member, int n) {
  const FrameOf frame = typed_members().at(member);
  Group g{.name = "8 MiB create frames (" + member + ")", .listener = Listener::Rpc, .connections = n,
          .send = Send::Together};
  for (int c = 0; c < n; ++c) {
    const std::string prefix = "memory-budget-bench-" + member + "-" + std::to_string(c) + "-";
    const std::string hash = hash_of(prefix);
    g.own.push_back({frame_of_8_mib([&](std::size_t size) { return frame(hash, text_of(prefix, size)); },
                                    rpc::kMaxFramePayload - 256)});
  }
  return g;
}

// A "braid.query" line of exactly 8 MiB (line feed not counted) filtering
// by a tag of nearly as much.
std::string tag_query_line(int id) {
  const std::string head = R"({"jsonrpc":"2.0","method":"braid.query","params":{"filter":{"tag":")";
  const std::string tail = R"("}},"id":)" + std::to_string(id) + "}";
  const std::string tag = text_of("memory-budget-bench-tag-" + std::to_string(id) + "-",
                                  rpc::kMaxFramePayload - head.size() - tail.size());
  return head + tag + tail + "\n";
}

}  // namespace

bool large_texts_shape(const Settings& s, Shape& shape) {
  const auto count = [&](int fallback) { return s.connections.value_or(fallback); };
  const std::string prefix = "typed-creates-";
  if (s.shape.starts_with(prefix)) {
    const std::string member = s.shape.substr(prefix.size());
    if (!typed_members().contains(member)) {
      std::string known;
      for (const auto& [name, frame] : typed_members()) known += " " + prefix + name;
      std::fprintf(stderr, "unknown shape %s; the typed creates are:%s\n", s.shape.c_str(), known.c_str());
      std::exit(2);
    }
    shape.groups.push_back(typed_creates(member, count(16)));
    shape.description = "typed create frames of 8 MiB whose " + member +
                        " holds a text of nearly 8 MiB, completing together";
    return true;
  }
  if (s.shape == "large-texts-mixed") {
    const int n = count(32);
    Group lines = group("8 MiB braid.query lines (tag filter)", Listener::Tcp, n, {}, Send::Together, Read::Whole);
    for (int c = 0; c < n; ++c) lines.own.push_back({tag_query_line(c + 1)});
    shape.groups.push_back(std::move(lines));
    shape.groups.push_back(typed_creates("mime_type", std::max(1, n / 2)));
    shape.description =
        "newline TCP braid.query lines of 8 MiB filtering by an 8 MiB tag and typed create_braid frames of 8 MiB "
        "whose MIME type holds nearly 8 MiB, all completing together";
    return true;
  }
  return false;
}

}  // namespace memory_budget
