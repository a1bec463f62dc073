#include "discovery/heartbeat.h"

#include <nlohmann/json.hpp>

#include "core/constants.h"
#include "core/text.h"

namespace vobrent::discovery {

std::string build_heartbeat_json(std::string_view id, std::string_view name, std::string_view ip,
                                 std::uint16_t http_port, int u) {
  nlohmann::json j;  // a sorted map: keys come out in byte order
  j["http"] = http_port;
  j["id"] = id;
  j["ip"] = ip;
  j["name"] = name;
  j["u"] = u;
  j["v"] = PROTOCOL_VERSION;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// A JSON integer written without sign or fraction. The parser gives exactly those the unsigned
// type; integers beyond 64 bits arrive as floating point and do not count.
bool is_plain_integer(const nlohmann::json& v) {
  return v.is_number_unsigned();
}

}  // namespace

Result<ReceivedHeartbeat> parse_heartbeat(std::string_view payload,
                                          const std::optional<std::string>& source_ip,
                                          std::string_view own_id) {
  if (!is_valid_utf8(payload)) return make_error("not UTF-8");
  const auto j = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return make_error("not JSON");
  if (!j.is_object()) return make_error("not an object");
  const auto v = j.find("v");
  if (v == j.end() || !is_plain_integer(*v) || v->get<std::uint64_t>() != PROTOCOL_VERSION) {
    return make_error("wrong v");
  }
  const auto id = j.find("id");
  if (id == j.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return make_error("no id");
  }
  if (id->get_ref<const std::string&>() == own_id) return make_error("own id");

  ReceivedHeartbeat hb;
  hb.id = id->get<std::string>();
  const auto ip = j.find("ip");
  if (ip != j.end() && ip->is_string() && !ip->get_ref<const std::string&>().empty()) {
    hb.ip = ip->get<std::string>();
  } else if (source_ip) {
    hb.ip = *source_ip;
  } else {
    return make_error("no address");
  }
  const auto name = j.find("name");
  hb.name = name != j.end() && name->is_string() ? name->get<std::string>() : UNKNOWN_DEVICE_NAME;
  const auto http = j.find("http");
  if (http != j.end() && is_plain_integer(*http)) {
    hb.http_port = static_cast<std::uint16_t>(http->get<std::uint64_t>() & 0xFFFF);
  }
  const auto u = j.find("u");
  hb.is_reply = u != j.end() && is_plain_integer(*u) && u->get<std::uint64_t>() == 1;
  return hb;
}

HeartbeatTransition record_heartbeat_cycle(std::atomic<bool>& flag, bool reached_any) {
  const bool before = flag.exchange(reached_any);
  if (!before && reached_any) return HeartbeatTransition::Recovered;
  if (before && !reached_any) return HeartbeatTransition::AllFailed;
  return HeartbeatTransition::None;
}

}  // namespace vobrent::discovery
