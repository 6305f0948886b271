/*
 * Takes a call apart in two ways. From a parsed value, read_request lifts out "params" and "id",
 * lets the record reader check what is left, then puts both back. From raw text, id_of_text scans
 * only as far as the id. Reading takes "id" out of the value, so is_notification has to be asked
 * first.
 */
#include "corvane-service/jsonrpc/request.hpp"

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/encoding/text_source.hpp"

namespace corvane::service::jsonrpc {

bool is_notification(const nlohmann::json& raw) noexcept { return raw.is_object() && !raw.contains("id"); }

core::encoding::Decoded<JsonRpcRequest> read_request(nlohmann::json&& raw) {
  // "params" and "id" are handed over as they are, never rebuilt: only the
  // two texts go through the record reader, which gives the exact texts for
  // missing members, wrong types and wrong array lengths.
  nlohmann::json params;
  nlohmann::json id;
  if (raw.is_object()) {
    if (auto it = raw.find("params"); it != raw.end()) {
      params = std::move(*it);
      raw.erase(it);
    }
    if (auto it = raw.find("id"); it != raw.end()) {
      id = std::move(*it);
      raw.erase(it);
    }
  } else if (raw.is_array() && raw.size() >= 2 && raw.size() <= 4) {
    // The taken slots are left null so that the array keeps its length for the reader:
    // ["2.0","m",{},7] goes on as ["2.0","m",null,null].
    if (raw.size() >= 3) params = std::exchange(raw[2], nullptr);
    if (raw.size() == 4) id = std::exchange(raw[3], nullptr);
  }
  auto request = core::encoding::from_json_value<JsonRpcRequest>(raw);
  if (!request) return request;
  request->params = std::move(params);
  request->id = std::move(id);
  return request;
}

nlohmann::json id_of_text(std::string_view text) {
  using core::encoding::JsonKind;
  core::encoding::TextSource src(text);
  auto read_id = [&src]() -> nlohmann::json {
    auto id = core::encoding::Codec<nlohmann::json>::read(src);
    return id ? std::move(*id) : nlohmann::json(nullptr);
  };
  auto kind = src.peek();
  if (kind && *kind == JsonKind::Object && src.begin_object()) {
    while (true) {
      auto key = src.next_key();
      // No key means that the object ended or could not be read further. A repeated "id" is
      // settled by its first occurrence.
      if (!key || !*key) return nullptr;
      if (**key == "id") return read_id();
      if (!src.skip_value()) return nullptr;
    }
  }
  if (kind && *kind == JsonKind::Array && src.begin_array()) {
    // Slots 0 to 2 are skipped and slot 3 is the id; a call of three elements ends there and gives
    // null.
    for (int position = 0; position < 4; ++position) {
      auto more = src.next_element();
      if (!more || !*more) return nullptr;
      if (position == 3) return read_id();
      if (!src.skip_value()) return nullptr;
    }
  }
  return nullptr;
}

}  // namespace corvane::service::jsonrpc
