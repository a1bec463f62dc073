#include "core/identity.h"

#include "core/once_cell.h"
#include "core/process_store.h"

namespace vobrent {

namespace {

// DEVICE_ID, a process-wide store: detached threads read the id until the process ends.
struct DeviceIdCell {
  OnceCell<std::string> id;
};
OnceCell<std::string>& device_id_cell() {
  return process_store<DeviceIdCell>().id;
}

const std::string kEmpty;

}  // namespace

const std::string& device_id() {
  const std::string* id = device_id_cell().get();
  return id != nullptr ? *id : kEmpty;
}

void set_device_id(std::string id) {
  device_id_cell().set(std::move(id));
}

}  // namespace vobrent
