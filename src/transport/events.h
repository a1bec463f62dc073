// Delivery of the transfer events to the page.
#pragma once

#include <nlohmann/json.hpp>

#include "shell/app.h"

namespace vobrent::transport {

// Events go to the page with their keys in byte order; a failed delivery is ignored.
inline void emit_sorted(shell::App& app, const char* event, const nlohmann::json& payload) {
  (void)app.emit(event, shell::Json(payload));
}

}  // namespace vobrent::transport
