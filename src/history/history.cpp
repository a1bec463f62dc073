#include "history/history.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include "core/files.h"
#include "core/folders.h"
#include "core/process_store.h"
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
  // Each record as history.json shows it, in the same order: every change rewrites the file,
  // and formatting the whole list anew each time would cost more than the write.
  std::vector<std::string> texts;
  std::uint64_t changes = 0;  // appends and resets so far; each one's number is its count
};

struct HistoryPath {
  std::mutex mu;
  std::optional<fs::path> path;  // none until the start-up load; appends then stay in memory
};

// Keeps history.json in step with the list. A change's caller returns only once a rename has put
// the change into the file; callers that arrive while a write is under way wait for it and then
// share the next one (one of them writes the whole list for all). Flushing to disk, which only a
// power loss needs, is left to the thread "history-writer", once per burst.
struct HistoryFile {
  std::mutex mu;
  std::condition_variable written_cv;   // a write ended
  std::condition_variable synced_cv;    // a flush ended
  std::condition_variable sync_wanted;  // the writer thread has work, or a flush_history waits
  bool writing = false;                 // a caller is writing the file now
  std::uint64_t written = 0;            // changes that the file (or a failed write) has taken in
  std::uint64_t synced = 0;             // changes that the disk has (or a failed flush has seen)
  unsigned flushers = 0;                // callers of flush_history waiting now
  bool writer_started = false;
};

// Renames close together are flushed once: each flush also makes the file system commit its
// journal, which stalls the receiver's own file work meanwhile.
constexpr std::chrono::milliseconds SYNC_DELAY{200};

// Process-wide stores: server threads and send tasks may still append while the process exits.
HistoryList& HISTORY = process_store<HistoryList>();
HistoryPath& HISTORY_PATH = process_store<HistoryPath>();
HistoryFile& HISTORY_FILE = process_store<HistoryFile>();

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

std::optional<std::vector<HistoryRecord>> read_records(const fs::path& path) {
  auto text = read_whole_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return parse_history_json(*text);
}

// The records of history.json. A flushed copy beside it means that the program ended before its
// last writes reached the disk: when a power loss left history.json unreadable, the copy is the
// history (and takes its place again); otherwise history.json is flushed now and the copy goes.
std::vector<HistoryRecord> read_history_file(const fs::path& path) {
  auto records = read_records(path);
  const fs::path copy = flushed_copy_path(path);
  std::error_code ec;
  if (!fs::exists(copy, ec)) return records ? std::move(*records) : std::vector<HistoryRecord>{};
  if (!records) {
    records = read_records(copy);
    if (records && ::rename(copy.c_str(), path.c_str()) == 0) (void)sync_file_and_folder(path);
    return records ? std::move(*records) : std::vector<HistoryRecord>{};
  }
  if (sync_file_and_folder(path).ok()) drop_flushed_copy(path);
  return std::move(*records);
}

// One record as it stands in history.json's list, indented for its place there.
std::string record_text(const HistoryRecord& r) {
  ordered_json list = ordered_json::array();
  list.push_back(to_json(r));
  // Callers may hand in bytes that are not UTF-8 (a file name from disk); writing them as U+FFFD
  // keeps the file readable instead of throwing from a store that must never fail.
  const std::string text = list.dump(2, ' ', false, ordered_json::error_handler_t::replace);
  return text.substr(2, text.size() - 4);  // without the list's "[\n" and "\n]"
}

// The list of records whose texts are given, as an append writes history.json.
std::string join_record_texts(const std::vector<std::string>& texts) {
  if (texts.empty()) return "[]";
  size_t size = 4;
  for (const auto& t : texts)
    size += t.size() + 2;
  std::string out;
  out.reserve(size);
  out += "[\n";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ",\n";
    out += texts[i];
  }
  out += "\n]";
  return out;
}

std::vector<std::string> record_texts(const std::vector<HistoryRecord>& records) {
  std::vector<std::string> texts;
  texts.reserve(records.size());
  for (const auto& r : records)
    texts.push_back(record_text(r));
  return texts;
}

void install(std::vector<HistoryRecord> records) {
  std::vector<std::string> texts = record_texts(records);
  std::lock_guard lock(HISTORY.mu);
  HISTORY.records = std::move(records);
  HISTORY.texts = std::move(texts);
}

std::optional<fs::path> current_path() {
  std::lock_guard lock(HISTORY_PATH.mu);
  return HISTORY_PATH.path;
}

// One write of the whole list; returns the number of the newest change it holds. The text is
// taken under the list's lock, so it always shows a state that the list really had; a failed
// write is dropped on purpose (the records live on in memory and reach the file with the next
// write that succeeds).
std::uint64_t write_current_list() {
  std::string text;
  std::uint64_t covered = 0;
  {
    std::lock_guard lock(HISTORY.mu);
    text = join_record_texts(HISTORY.texts);
    covered = HISTORY.changes;
  }
  if (auto path = current_path()) (void)write_file_atomically(*path, text, DiskFlush::ByCaller);
  return covered;
}

// Flushes what has been renamed into place (a failure is dropped, as for writes). The flushed copy
// goes only when the flush covered the file as it stands: no write has begun since.
void sync_written() {
  std::unique_lock lock(HISTORY_FILE.mu);
  const std::uint64_t target = HISTORY_FILE.written;
  lock.unlock();
  const auto path = current_path();
  const bool flushed = path && sync_file_and_folder(*path).ok();
  lock.lock();
  if (flushed && HISTORY_FILE.written == target && !HISTORY_FILE.writing) drop_flushed_copy(*path);
  HISTORY_FILE.synced = std::max(HISTORY_FILE.synced, target);
  HISTORY_FILE.synced_cv.notify_all();
}

void run_writer() {
  std::unique_lock lock(HISTORY_FILE.mu);
  for (;;) {
    HISTORY_FILE.sync_wanted.wait(lock, [] { return HISTORY_FILE.synced < HISTORY_FILE.written; });
    HISTORY_FILE.sync_wanted.wait_for(lock, SYNC_DELAY, [] { return HISTORY_FILE.flushers > 0; });
    lock.unlock();
    sync_written();
    lock.lock();
  }
}

// Called with HISTORY_FILE.mu held, after a write. Without a thread (the next write tries again)
// the flush happens here, or flush_history would wait forever.
void want_sync(std::unique_lock<std::mutex>& lock) {
  if (!HISTORY_FILE.writer_started)
    HISTORY_FILE.writer_started = start_named_thread("history-writer", run_writer);
  if (HISTORY_FILE.writer_started) {
    HISTORY_FILE.sync_wanted.notify_one();
    return;
  }
  lock.unlock();
  sync_written();
  lock.lock();
}

// Returns once history.json holds change number `change`: after a write of this caller's own, or
// of another caller that began after the change was made.
void wait_until_written(std::uint64_t change) {
  std::unique_lock lock(HISTORY_FILE.mu);
  while (HISTORY_FILE.written < change) {
    if (HISTORY_FILE.writing) {
      HISTORY_FILE.written_cv.wait(lock);
      continue;
    }
    HISTORY_FILE.writing = true;
    lock.unlock();
    const std::uint64_t covered = write_current_list();
    lock.lock();
    HISTORY_FILE.writing = false;
    HISTORY_FILE.written = std::max(HISTORY_FILE.written, covered);
    HISTORY_FILE.written_cv.notify_all();
    want_sync(lock);
  }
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
  if (json_misread_offset(text)) return std::nullopt;
  RecordsReader reader;
  if (!json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
  return reader.take();
}

std::string serialize_history_pretty(const std::vector<HistoryRecord>& records) {
  return join_record_texts(record_texts(records));
}

void load_history() {
  std::optional<fs::path> path = current_path();
  if (!path) {
    path = folders::history_path();
    std::lock_guard lock(HISTORY_PATH.mu);
    HISTORY_PATH.path = path;
  }
  install(read_history_file(*path));
}

void load_history_from(const fs::path& path) {
  flush_history();  // the flush still due, and its flushed copy, belong to the old path
  {
    std::lock_guard lock(HISTORY_PATH.mu);
    HISTORY_PATH.path = path;
  }
  install(read_history_file(path));
}

void flush_history() {
  std::uint64_t target = 0;
  {
    std::lock_guard lock(HISTORY.mu);
    target = HISTORY.changes;
  }
  wait_until_written(target);  // normally done already: every change's caller waits for it
  std::unique_lock lock(HISTORY_FILE.mu);
  if (HISTORY_FILE.synced >= target) return;
  ++HISTORY_FILE.flushers;
  want_sync(lock);
  HISTORY_FILE.synced_cv.wait(lock, [target] { return HISTORY_FILE.synced >= target; });
  --HISTORY_FILE.flushers;
}

void forget_history_for_tests() {
  flush_history();
  {
    std::lock_guard lock(HISTORY.mu);
    HISTORY.records.reset();
    HISTORY.texts.clear();
  }
  std::lock_guard lock(HISTORY_PATH.mu);
  HISTORY_PATH.path.reset();
}

void append_history(const HistoryRecord& r) {
  std::string text = record_text(r);
  std::unique_lock list_lock(HISTORY.mu);
  if (!HISTORY.records) HISTORY.records.emplace();
  auto& records = *HISTORY.records;
  auto& texts = HISTORY.texts;
  records.push_back(r);
  texts.push_back(std::move(text));
  if (records.size() > HISTORY_LIMIT) {
    const auto excess = static_cast<std::ptrdiff_t>(records.size() - HISTORY_LIMIT);
    records.erase(records.begin(), records.begin() + excess);
    texts.erase(texts.begin(), texts.begin() + excess);
  }
  const std::uint64_t change = ++HISTORY.changes;
  list_lock.unlock();
  wait_until_written(change);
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
  std::uint64_t change = 0;
  {
    std::lock_guard lock(HISTORY.mu);
    HISTORY.records.emplace();
    HISTORY.texts.clear();
    change = ++HISTORY.changes;
  }
  wait_until_written(change);
}

std::uint64_t unix_seconds_now() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  return d.count() < 0 ? 0
                       : static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace vobrent::history
