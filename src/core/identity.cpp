#include "core/identity.h"

#include <mutex>

namespace vobrent {

namespace {
std::string g_device_id;
std::once_flag g_device_id_once;
std::atomic<const std::string*> g_device_id_ptr{nullptr};
const std::string kEmpty;
}  // namespace

const std::string& device_id() {
  const std::string* p = g_device_id_ptr.load(std::memory_order_acquire);
  return p != nullptr ? *p : kEmpty;
}

void set_device_id(std::string id) {
  std::call_once(g_device_id_once, [&] {
    g_device_id = std::move(id);
    g_device_id_ptr.store(&g_device_id, std::memory_order_release);
  });
}

}  // namespace vobrent
