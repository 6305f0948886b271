#include "corvane-service/jsonrpc/request.hpp"

#include "corvane-core/encoding/api.hpp"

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
    if (raw.size() >= 3) params = std::exchange(raw[2], nullptr);
    if (raw.size() == 4) id = std::exchange(raw[3], nullptr);
  }
  auto request = core::encoding::from_json_value<JsonRpcRequest>(raw);
  if (!request) return request;
  request->params = std::move(params);
  request->id = std::move(id);
  return request;
}

}  // namespace corvane::service::jsonrpc
