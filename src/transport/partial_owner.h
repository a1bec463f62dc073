// Who a kept partial file belongs to. A partial file that stays for a resume is found by the
// sender's id and the file's name, and ids travel in every heartbeat: so the address that wrote
// it is recorded beside it, in ".vobrent-owner-{the rest of its name}", and only that address may
// continue it, measure it with /status, or end it. A partial file without a record (from an older
// version) belongs to whoever continues it, and is then recorded as theirs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vobrent::transport {

// The record beside a partial file named ".vobrent-incoming-…"; none for any other name.
std::optional<std::filesystem::path> owner_record_path(const std::filesystem::path& partial);
// The partial file that a record stands beside; none for a name that is no record's.
std::optional<std::filesystem::path> partial_of_record(const std::filesystem::path& record);

// The address recorded for `partial`; none without a (readable) record.
std::optional<std::string> partial_owner(const std::filesystem::path& partial);
// True when `partial` exists and is recorded as another address's than `ip`.
bool kept_for_another(const std::filesystem::path& partial, const std::string& ip);
// Records `ip` as the owner of `partial` (a link in the record's place is not followed); false
// when it cannot be written, and the partial file then counts as one without a record.
bool record_owner(const std::filesystem::path& partial, const std::string& ip);
// Removes the record of `partial`, if any.
void forget_owner(const std::filesystem::path& partial);

}  // namespace vobrent::transport
