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
// type; integers beyond 64 bits arrive as floating point and do not count (but see
// HeartbeatReader for `http`).
bool is_plain_integer(const nlohmann::json& v) {
  return v.is_number_unsigned();
}

// The value modulo 65536 of an unsigned integer written in decimal digits of any length.
std::uint64_t low_16_bits(std::string_view digits) {
  std::uint64_t r = 0;
  for (const char c : digits)
    r = (r * 10 + static_cast<std::uint64_t>(c - '0')) % 65536;
  return r;
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The JSON reader's DOM, except that an `http` member written as an unsigned integer beyond 64
// bits is kept as its value modulo 65536, the part that the port takes (the reader alone would
// make it floating point and lose those bits).
class HeartbeatReader {
 public:
  using json = nlohmann::json;
  explicit HeartbeatReader(json& out) : dom_(out, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& text) {
    if (port_value_ && all_digits(text)) return dom_.number_unsigned(low_16_bits(text));
    return dom_.number_float(v, text);
  }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool key(json::string_t& k) {
    port_value_ = depth_ == 1 && k == "http";
    return dom_.key(k);
  }
  bool end_object() { return close() && dom_.end_object(); }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() { return close() && dom_.end_array(); }
  bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& e) {
    return dom_.parse_error(at, token, e);
  }

 private:
  bool open() {
    ++depth_;
    port_value_ = false;
    return true;
  }
  bool close() {
    --depth_;
    port_value_ = false;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  int depth_ = 0;
  bool port_value_ = false;  // the next value is the top-level member `http`
};

// Rule 2: one JSON value with nothing but JSON white space around it; discarded otherwise.
nlohmann::json parse_heartbeat_text(std::string_view payload) {
  nlohmann::json j;
  HeartbeatReader reader(j);
  if (json_misread_offset(payload) || !nlohmann::json::sax_parse(payload, &reader)) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return j;
}

}  // namespace

Result<ReceivedHeartbeat> parse_heartbeat(std::string_view payload,
                                          const std::optional<std::string>& source_ip,
                                          std::string_view own_id) {
  if (!is_valid_utf8(payload)) return make_error("not UTF-8");
  const auto j = parse_heartbeat_text(payload);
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
