#include "core/identity.h"

#include "core/once_cell.h"

namespace vobrent {

namespace {

// Never destroyed: detached threads read the id until the process ends.
OnceCell<std::string>& device_id_cell() {
  static auto* cell = new OnceCell<std::string>();
  return *cell;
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
