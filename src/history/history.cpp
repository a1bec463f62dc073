#include "history/history.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <utility>

#include "core/files.h"
#include "core/folders.h"
#include "core/text.h"
#include "core/threads.h"

namespace vobrent::history {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

struct HistoryList {
  std::mutex mu;
  std::optional<std::vector<HistoryRecord>> records;  // none until the start-up load
};

struct HistoryPath {
  std::mutex mu;
  std::optional<fs::path> path;  // none until the start-up load; appends then stay in memory
};

// The thread that mirrors the list in history.json. Changes are counted; the writer always writes
// the whole current list, so one write covers every change made before it began.
struct HistoryWriter {
  std::mutex mu;
  std::condition_variable wake;     // the writer waits for a change
  std::condition_variable written;  // flush_history waits for the writer
  std::uint64_t changes = 0;        // changes made so far
  std::uint64_t covered = 0;        // changes that the file (or a failed write) has seen
  unsigned flushers = 0;            // callers of flush_history waiting now
  bool started = false;
};

// Changes that come close together are written once: each durable replace also makes the file
// system commit its journal, which stalls the receiver's own file work meanwhile.
constexpr std::chrono::milliseconds WRITE_DELAY{200};

// Never destroyed: server threads and send tasks may still append while the process exits.
HistoryList& HISTORY = *new HistoryList();
HistoryPath& HISTORY_PATH = *new HistoryPath();
HistoryWriter& WRITER = *new HistoryWriter();

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// The record's keys in field order; the index is the field's bit in RecordsReader::seen_.
constexpr std::array<std::string_view, 8> KEYS = {
    "timestamp", "direction", "deviceName", "fileName", "size", "status", "hash", "resumed"};
enum Field { TIMESTAMP, DIRECTION, DEVICE_NAME, FILE_NAME, SIZE, STATUS, HASH, RESUMED, OTHER };
constexpr unsigned ALL_FIELDS = (1u << KEYS.size()) - 1;

Field field_of(std::string_view key) {
  for (size_t i = 0; i < KEYS.size(); ++i) {
    if (KEYS[i] == key) return static_cast<Field>(i);
  }
  return OTHER;
}

// A SAX reader, because the DOM parser lets a repeated key silently overwrite the first one.
// Depth 0 is outside everything, 1 inside the list, 2 inside a record, deeper inside a value of
// a key that is skipped. Returning false stops the parse and rejects the whole text.
class RecordsReader : public json::json_sax_t {
 public:
  std::vector<HistoryRecord> take() { return std::move(records_); }

  bool null() override { return skippable(); }
  bool boolean(bool v) override {
    if (!in_record() || field_ != RESUMED) return skippable();
    record_.resumed = v;
    return mark();
  }
  bool number_integer(number_integer_t) override { return skippable(); }
  bool number_unsigned(number_unsigned_t v) override {
    if (!in_record() || (field_ != TIMESTAMP && field_ != SIZE)) return skippable();
    (field_ == TIMESTAMP ? record_.timestamp : record_.size) = v;
    return mark();
  }
  bool number_float(number_float_t, const string_t&) override { return skippable(); }
  bool string(string_t& v) override {
    if (!in_record()) return skippable();
    std::string* target = text_field();
    if (target == nullptr) return skippable();
    *target = std::move(v);
    return mark();
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (depth() == 1) {
      record_ = HistoryRecord{};
      seen_ = 0;
    } else if (!skippable()) {
      return false;
    }
    frames_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!frames_.back().insert(k).second) return false;  // given twice
    if (in_record()) field_ = field_of(k);
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    if (depth() != 1) return true;
    if (seen_ != ALL_FIELDS) return false;
    records_.push_back(std::move(record_));
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth() != 0 && !skippable()) return false;
    frames_.emplace_back();
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // One open array or object; for an object, the keys seen so far.
  using Frame = std::set<std::string>;

  size_t depth() const { return frames_.size(); }
  bool in_record() const { return depth() == 2; }

  // Whether a value that no record field accepts may stand here: only as (part of) the value of
  // a key that is skipped. Elsewhere it is a list element that is not an object, a field of the
  // wrong type, or a top level that is not a list.
  bool skippable() const { return depth() > 2 || (in_record() && field_ == OTHER); }

  std::string* text_field() {
    switch (field_) {
      case DIRECTION:
        return &record_.direction;
      case DEVICE_NAME:
        return &record_.device_name;
      case FILE_NAME:
        return &record_.file_name;
      case STATUS:
        return &record_.status;
      case HASH:
        return &record_.hash;
      default:
        return nullptr;
    }
  }
  bool mark() {
    seen_ |= 1u << field_;
    return true;
  }

  std::vector<Frame> frames_;
  std::vector<HistoryRecord> records_;
  HistoryRecord record_;
  unsigned seen_ = 0;
  Field field_ = OTHER;
};

std::vector<HistoryRecord> read_history_file(const fs::path& path) {
  auto text = read_whole_file(path);
  if (!text || !is_valid_utf8(*text)) return {};
  auto records = parse_history_json(*text);
  return records ? std::move(*records) : std::vector<HistoryRecord>{};
}

void install(std::vector<HistoryRecord> records) {
  std::lock_guard lock(HISTORY.mu);
  HISTORY.records = std::move(records);
}

// One write of the whole list. The text is taken under the list's lock, so it always shows a
// state that the list really had; a failed write is dropped on purpose (the records live on in
// memory and reach the file with the next write that succeeds).
void write_current_list() {
  std::string text;
  {
    std::lock_guard lock(HISTORY.mu);
    text =
        serialize_history_pretty(HISTORY.records ? *HISTORY.records : std::vector<HistoryRecord>{});
  }
  std::optional<fs::path> path;
  {
    std::lock_guard lock(HISTORY_PATH.mu);
    path = HISTORY_PATH.path;
  }
  if (path) (void)write_file_atomically(*path, text);
}

void run_writer() {
  std::unique_lock lock(WRITER.mu);
  for (;;) {
    WRITER.wake.wait(lock, [] { return WRITER.changes != WRITER.covered; });
    WRITER.wake.wait_for(lock, WRITE_DELAY, [] { return WRITER.flushers > 0; });
    const std::uint64_t target = WRITER.changes;
    lock.unlock();
    write_current_list();
    lock.lock();
    WRITER.covered = target;
    WRITER.written.notify_all();
  }
}

// The file is written behind the caller's back: a durable replace (fsync, rename) costs about a
// millisecond, which a receiver would otherwise add to every file it answers. Call after the
// list has changed.
void schedule_write() {
  std::lock_guard lock(WRITER.mu);
  const bool writer_idle = WRITER.changes == WRITER.covered;  // else it will see this change
  ++WRITER.changes;
  if (!WRITER.started) WRITER.started = start_named_thread("history-writer", run_writer);
  if (!WRITER.started) {
    // No thread (the next change tries again): write here, or flush_history would wait forever.
    write_current_list();
    WRITER.covered = WRITER.changes;
    WRITER.written.notify_all();
    return;
  }
  if (writer_idle) WRITER.wake.notify_one();
}

}  // namespace

nlohmann::ordered_json to_json(const HistoryRecord& r) {
  ordered_json j = ordered_json::object();
  j["timestamp"] = r.timestamp;
  j["direction"] = r.direction;
  j["deviceName"] = r.device_name;
  j["fileName"] = r.file_name;
  j["size"] = r.size;
  j["status"] = r.status;
  j["hash"] = r.hash;
  j["resumed"] = r.resumed;
  return j;
}

std::optional<std::vector<HistoryRecord>> parse_history_json(std::string_view text) {
  // The JSON reader would skip a byte-order mark; the file must not have one.
  if (text.starts_with(UTF8_BOM)) return std::nullopt;
  RecordsReader reader;
  if (!json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
  return reader.take();
}

std::string serialize_history_pretty(const std::vector<HistoryRecord>& records) {
  ordered_json list = ordered_json::array();
  for (const auto& r : records)
    list.push_back(to_json(r));
  // Callers may hand in bytes that are not UTF-8 (a file name from disk); writing them as U+FFFD
  // keeps the file readable instead of throwing from a store that must never fail.
  return list.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

void load_history() {
  std::optional<fs::path> path;
  {
    std::lock_guard lock(HISTORY_PATH.mu);
    path = HISTORY_PATH.path;
  }
  if (!path) {
    path = folders::history_path();
    std::lock_guard lock(HISTORY_PATH.mu);
    HISTORY_PATH.path = path;
  }
  install(read_history_file(*path));
}

void load_history_from(const fs::path& path) {
  flush_history();  // a write still due belongs to the old path
  {
    std::lock_guard lock(HISTORY_PATH.mu);
    HISTORY_PATH.path = path;
  }
  install(read_history_file(path));
}

void flush_history() {
  std::unique_lock lock(WRITER.mu);
  const std::uint64_t target = WRITER.changes;
  if (WRITER.covered >= target) return;
  ++WRITER.flushers;
  WRITER.wake.notify_one();
  WRITER.written.wait(lock, [target] { return WRITER.covered >= target; });
  --WRITER.flushers;
}

void forget_history_for_tests() {
  flush_history();
  {
    std::lock_guard lock(HISTORY.mu);
    HISTORY.records.reset();
  }
  std::lock_guard lock(HISTORY_PATH.mu);
  HISTORY_PATH.path.reset();
}

void append_history(const HistoryRecord& r) {
  std::unique_lock list_lock(HISTORY.mu);
  if (!HISTORY.records) HISTORY.records.emplace();
  auto& records = *HISTORY.records;
  records.push_back(r);
  if (records.size() > HISTORY_LIMIT) {
    records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(HISTORY_LIMIT));
  }
  list_lock.unlock();
  schedule_write();
}

std::vector<HistoryRecord> snapshot_history(const std::optional<std::string>& direction) {
  std::lock_guard lock(HISTORY.mu);
  std::vector<HistoryRecord> out;
  if (!HISTORY.records) return out;
  for (const auto& r : *HISTORY.records) {
    if (!direction || r.direction == *direction) out.push_back(r);
  }
  return out;
}

void reset_history() {
  {
    std::lock_guard lock(HISTORY.mu);
    HISTORY.records.emplace();
  }
  schedule_write();
}

std::uint64_t unix_seconds_now() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  return d.count() < 0 ? 0
                       : static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace vobrent::history
