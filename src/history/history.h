// The transfer history: the newest records in memory, mirrored in history.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vobrent::history {

inline constexpr size_t HISTORY_LIMIT = 200;

// Field order is the order of history.json and of the page's record.
struct HistoryRecord {
  std::uint64_t timestamp = 0;  // "timestamp", Unix seconds
  std::string direction;        // "direction": "send" or "recv"
  std::string device_name;      // "deviceName"
  std::string file_name;        // "fileName"
  std::uint64_t size = 0;       // "size"
  std::string status;           // "status": "success" or "failed"
  std::string hash;             // "hash"
  bool resumed = false;         // "resumed"
  bool operator==(const HistoryRecord&) const = default;
};

nlohmann::ordered_json to_json(const HistoryRecord& r);

// The clock for a new record's timestamp: Unix seconds now (0 for a clock set before 1970).
std::uint64_t unix_seconds_now();

// The strict reader: an array of objects with all eight keys of the right types; any fault
// (including a key given twice) rejects the whole text.
std::optional<std::vector<HistoryRecord>> parse_history_json(std::string_view text);
// history.json as an append writes it (two-space pretty JSON, no final newline).
std::string serialize_history_pretty(const std::vector<HistoryRecord>& records);

// Start-up load: fixes HISTORY_PATH (folders::history_path()) once and installs the list read
// from it (empty on any fault, silently). A path already fixed is kept.
void load_history();
// The same with an explicit path. Unlike load_history it always replaces HISTORY_PATH, so that
// tests can start afresh on a new file; the program itself loads once, through load_history.
void load_history_from(const std::filesystem::path& path);
// Tests only: back to the state before any load (no list, no path).
void forget_history_for_tests();

// Adds a record and keeps the newest HISTORY_LIMIT. Returns once history.json, replaced whole by
// a rename, holds the record (records appended together may share one write); the thread
// "history-writer" flushes it to disk soon after. A write that fails (e.g. for a missing folder)
// leaves the record in memory until a later write succeeds. Never fails towards the caller.
void append_history(const HistoryRecord& r);
// Copies, oldest first; only those whose direction equals `direction` byte for byte when given.
std::vector<HistoryRecord> snapshot_history(const std::optional<std::string>& direction);
// Empties the list; history.json becomes "[]" the same way.
void reset_history();
// Waits until every change made before the call is on disk (or its write or flush has failed),
// so that it would survive a power loss too. The program calls it before it ends.
void flush_history();

}  // namespace vobrent::history
