/*
 * Finds and reads the owner of a partial file, preferring an extended attribute on the file and
 * falling back to a sibling record file whose name swaps the partial prefix for the owner prefix.
 * Writers try the attribute first and write the record only when the attribute cannot be set.
 * Readers check the attribute, then the record. The two name mappings are inverses, so a sweep can
 * go from a record back to its partial file.
 */
#include "transport/partial_owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "core/files.h"
#include "core/unique_fd.h"
#include "transport/names.h"

namespace vobrent::transport {

namespace {

namespace fs = std::filesystem;

// Longer than any dotted address with its line end: a record that is not ours reads as none.
constexpr size_t RECORD_LIMIT = 64;
constexpr const char* OWNER_ATTRIBUTE = "user.vobrent.owner";

// The owner's attribute of the file at `path` (not followed when a link).
std::optional<std::string> owner_attribute(const fs::path& path) {
  char buf[RECORD_LIMIT];
  // lgetxattr fails when the value is longer than the buffer, so an oversized attribute reads as
  // none.
  const ssize_t n = ::lgetxattr(path.c_str(), OWNER_ATTRIBUTE, buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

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
  if (auto owner = owner_attribute(partial)) return owner;
  UniqueFd fd(::open(record->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  char buf[RECORD_LIMIT + 1];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  // One byte more than the limit is read so that an oversized record can be told apart: 65 bytes
  // read means the file is longer than any address, and it is rejected.
  if (n <= 0 || static_cast<size_t>(n) > RECORD_LIMIT) return std::nullopt;
  std::string owner(buf, static_cast<size_t>(n));
  // Only one trailing newline is removed, matching the single line that record_owner writes.
  if (owner.ends_with('\n')) owner.pop_back();
  return owner;
}

bool kept_for_another(const fs::path& partial, const std::string& ip) {
  struct stat st {};
  if (::lstat(partial.c_str(), &st) != 0) return false;  // nothing kept: the record is stale
  const auto owner = partial_owner(partial);
  // A partial file with no readable owner counts as free for anyone.
  return owner && *owner != ip;
}

bool record_owner(const fs::path& partial, const std::string& ip) {
  const auto record = owner_record_path(partial);
  if (!record) return false;
  // O_TRUNC replaces any earlier owner's line, so a resumed file takes on the new address.
  UniqueFd fd(::open(record->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid()) return false;
  const std::string line = ip + "\n";
  return write_all(fd.get(), line.data(), line.size()) == 0;
}

bool mark_owner(int fd, const fs::path& partial, const std::string& ip) {
  if (::fsetxattr(fd, OWNER_ATTRIBUTE, ip.data(), ip.size(), 0) != 0)
    return record_owner(partial, ip);
  forget_owner(partial);  // a record beside it would say the same, or be stale
  return true;
}

void forget_owner(const fs::path& partial) {
  if (const auto record = owner_record_path(partial)) ::unlink(record->c_str());
}

void clear_owner_mark(const fs::path& placed) {
  ::lremovexattr(placed.c_str(), OWNER_ATTRIBUTE);
}

}  // namespace vobrent::transport
