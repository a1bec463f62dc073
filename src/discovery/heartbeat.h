// The UDP heartbeat datagram: building it, and deciding whether a received one is accepted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vobrent::discovery {

inline constexpr std::chrono::seconds HEARTBEAT_INTERVAL{5};
inline constexpr size_t UDP_RECV_BUFFER = 2048;
inline constexpr std::chrono::milliseconds UDP_RECV_TIMEOUT{1000};
inline constexpr const char* UNKNOWN_DEVICE_NAME = "未知设备";

// Whether the last sending cycle reached at least one destination.
inline constinit std::atomic<bool> HEARTBEAT_OK{true};

// Compact JSON with sorted keys: {"http":..,"id":..,"ip":..,"name":..,"u":..,"v":1}.
std::string build_heartbeat_json(std::string_view id, std::string_view name, std::string_view ip,
                                 std::uint16_t http_port, int u);

// An accepted datagram.
struct ReceivedHeartbeat {
  std::string id;
  std::string name;
  std::string ip;  // its "ip", or the source address when it gave none
  std::uint16_t http_port = 0;
  bool is_reply = false;
  bool operator==(const ReceivedHeartbeat&) const = default;
};

// Applies the acceptance rules in order; the error names the first rule that failed.
// `source_ip` is the dotted IPv4 source address, none for another kind of source.
Result<ReceivedHeartbeat> parse_heartbeat(std::string_view payload,
                                          const std::optional<std::string>& source_ip,
                                          std::string_view own_id);

// The log line that a sending cycle's outcome calls for, given the previous outcome.
enum class HeartbeatTransition { None, Recovered, AllFailed };
// Stores `reached_any` in `flag` and tells which transition that was.
HeartbeatTransition record_heartbeat_cycle(std::atomic<bool>& flag, bool reached_any);

}  // namespace vobrent::discovery
