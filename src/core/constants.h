// Values every module of the program agrees on.
#pragma once

#include <cstdint>
#include <string_view>

namespace vobrent {

inline constexpr std::string_view APP_VERSION = "3.2.0";
inline constexpr std::string_view APP_IDENTIFIER = "com.qorvix.vobrent";
inline constexpr std::string_view PRODUCT_NAME = "Vobrent";
inline constexpr int PROTOCOL_VERSION = 1;
inline constexpr std::uint16_t DISCOVERY_PORT = 47418;

}  // namespace vobrent
