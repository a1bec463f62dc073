#include "app/device_id.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <system_error>

#include "core/files.h"
#include "core/folders.h"
#include "core/random_bytes.h"
#include "core/text.h"

namespace vobrent::app {

namespace fs = std::filesystem;

namespace {

// v2 takes the user's id in as well: v1 took the machine id alone, and two users of one machine
// announced one device. A v1 id is not carried over: peers see each user's program once as a new
// device, and a file half received from it under the old id starts again from its beginning.
constexpr std::string_view kHashLabel = "com.qorvix.vobrent device id v2\n";
constexpr size_t kIdBytes = 16;

std::string to_hex(const unsigned char* p, size_t n) {
  return hex_lower(std::string_view(reinterpret_cast<const char*>(p), n));
}

bool is_id(std::string_view s) {
  return s.size() == kIdBytes * 2 && s.find_first_not_of(kHexDigits) == std::string_view::npos;
}

std::string trim_ascii(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

std::string random_id() {
  unsigned char bytes[kIdBytes];
  random_bytes(bytes, sizeof bytes);
  return to_hex(bytes, sizeof bytes);
}

}  // namespace

std::optional<std::string> device_id_from_machine_id(std::string_view machine_id, uid_t user) {
  const std::string id = trim_ascii(machine_id);
  if (id.empty()) return std::nullopt;
  // The newline ends the machine id, so that no two (machine, user) pairs give one input.
  const std::string input = std::string(kHashLabel) + id + "\nuid " + std::to_string(user);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  return to_hex(digest, kIdBytes);
}

std::string obtain_device_id(const fs::path& machine_id_file, uid_t user,
                             const fs::path& fallback_file) {
  if (auto text = read_whole_file(machine_id_file)) {
    if (auto id = device_id_from_machine_id(*text, user)) return *id;
  }
  if (auto stored = read_whole_file(fallback_file)) {
    const std::string id = trim_ascii(*stored);
    if (is_id(id)) return id;
  }
  const std::string id = random_id();
  std::error_code ec;
  fs::create_directories(fallback_file.parent_path(), ec);
  (void)write_file_atomically(fallback_file, id);
  return id;
}

std::string obtain_device_id() {
  auto settings = folders::settings_path();
  const fs::path fallback =
      settings ? settings->parent_path() / "device-id" : fs::path(".") / "device-id";
  return obtain_device_id("/etc/machine-id", geteuid(), fallback);
}

}  // namespace vobrent::app
