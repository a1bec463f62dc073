#include "transport/partial_owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "core/unique_fd.h"
#include "transport/names.h"

namespace vobrent::transport {

namespace {

namespace fs = std::filesystem;

// Longer than any dotted address with its line end: a record that is not ours reads as none.
constexpr size_t RECORD_LIMIT = 64;

}  // namespace

std::optional<fs::path> owner_record_path(const fs::path& partial) {
  const std::string name = partial.filename().string();
  if (!name.starts_with(PARTIAL_FILE_PREFIX)) return std::nullopt;
  return partial.parent_path() /
         (std::string(OWNER_RECORD_PREFIX) + name.substr(PARTIAL_FILE_PREFIX.size()));
}

std::optional<fs::path> partial_of_record(const fs::path& record) {
  const std::string name = record.filename().string();
  if (!name.starts_with(OWNER_RECORD_PREFIX)) return std::nullopt;
  return record.parent_path() /
         (std::string(PARTIAL_FILE_PREFIX) + name.substr(OWNER_RECORD_PREFIX.size()));
}

std::optional<std::string> partial_owner(const fs::path& partial) {
  const auto record = owner_record_path(partial);
  if (!record) return std::nullopt;
  UniqueFd fd(::open(record->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  char buf[RECORD_LIMIT + 1];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) > RECORD_LIMIT) return std::nullopt;
  std::string owner(buf, static_cast<size_t>(n));
  if (owner.ends_with('\n')) owner.pop_back();
  return owner;
}

bool kept_for_another(const fs::path& partial, const std::string& ip) {
  struct stat st {};
  if (::lstat(partial.c_str(), &st) != 0) return false;  // nothing kept: the record is stale
  const auto owner = partial_owner(partial);
  return owner && *owner != ip;
}

bool record_owner(const fs::path& partial, const std::string& ip) {
  const auto record = owner_record_path(partial);
  if (!record) return false;
  UniqueFd fd(::open(record->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid()) return false;
  const std::string line = ip + "\n";
  return write_all(fd.get(), line.data(), line.size()) == 0;
}

void forget_owner(const fs::path& partial) {
  if (const auto record = owner_record_path(partial)) ::unlink(record->c_str());
}

}  // namespace vobrent::transport
