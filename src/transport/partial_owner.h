// Who a kept partial file belongs to. A partial file that stays for a resume is found by the
// sender's id and the file's name, and ids travel in every heartbeat: so the address that wrote
// it is recorded with it, and only that address may continue it, measure it with /status, or end
// it. The record is an extended attribute of the partial file ("user.vobrent.owner"), which costs
// no block of its own and goes wherever the file goes; where the file system keeps no such
// attributes (FAT, some network disks, tmpfs before Linux 6.6) it is a file beside it,
// ".vobrent-owner-{the rest of its name}". A partial file without a record (from an older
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
// Records `ip` as the owner of `partial` in the file beside it (a link in the record's place is
// not followed); false when it cannot be written, and the partial file then counts as one without
// a record.
bool record_owner(const std::filesystem::path& partial, const std::string& ip);
// Records `ip` as the owner of the partial file open as `fd` at `partial`: on the file itself
// where the file system allows (a record beside it then goes), else beside it. False as above.
bool mark_owner(int fd, const std::filesystem::path& partial, const std::string& ip);
// Removes the record of `partial`, if any.
void forget_owner(const std::filesystem::path& partial);
// Removes the owner's attribute from a file placed from a partial file: the sender's address is
// no part of the user's file.
void clear_owner_mark(const std::filesystem::path& placed);

}  // namespace vobrent::transport
