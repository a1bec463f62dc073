/*
 * Tests the process-wide history store. load_history_from binds it to a file and reads that file;
 * append_history and reset_history change memory and the file; snapshot_history returns the
 * records, optionally filtered by direction. The HistoryStore fixture loads from an empty
 * temporary folder before each test and flushes before the folder is deleted, so no test sees
 * another's records. The tests pin down the exact pretty layout, replacement of the whole file,
 * keeping the newest 200 on append, all-or-nothing parsing, recovery from the flushed copy, and
 * agreement between file and memory under concurrent writers.
 */
#include "history/history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "support/files.h"
#include "support/scoped.h"

namespace vobrent::history {
namespace {

namespace fs = std::filesystem;

// Only timestamp and direction vary, so comparisons and filters turn on those two fields.
HistoryRecord make_record(std::uint64_t timestamp, std::string direction = "send") {
  return HistoryRecord{timestamp, std::move(direction), "a1b2c3d4", "photo.jpg", 1024,
                       "success", "0123456789abcdef",   false};
}

// Reduces records to their timestamps, which keeps the expected lists short and shows their order.
std::vector<std::uint64_t> timestamps(const std::vector<HistoryRecord>& records) {
  std::vector<std::uint64_t> out;
  for (const auto& r : records)
    out.push_back(r.timestamp);
  return out;
}

// Every test starts from a store loaded from a fresh, empty folder.
class HistoryStore : public ::testing::Test {
 protected:
  // The store is shared by the whole process; reloading from the fresh path drops the previous
  // test's records.
  void SetUp() override { load_history_from(path_); }
  // Before the folder goes with the members.
  void TearDown() override { flush_history(); }

  void load_text(std::string_view text) {
    // The text is written as a file found at startup and then loaded.
    ASSERT_TRUE(write_file_atomically(path_, text).ok());
    load_history_from(path_);
  }
  std::string file_text() const {
    // Flushes first, so the text read is the latest write.
    flush_history();
    return testing::read_file(path_);
  }
  std::vector<std::string> folder_entries() const {
    flush_history();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_.path))
      names.push_back(e.path().filename());
    return names;
  }

  testing::TempDir tmp_{"history"};
  // Declared after tmp_, so tmp_.path is already built when this is initialised.
  const fs::path path_ = tmp_.path / "history.json";
};

TEST_F(HistoryStore, FirstAppendCreatesTheFileInTheExactLayoutAndItReadsBack) {
  EXPECT_TRUE(snapshot_history(std::nullopt).empty());
  // Loading an absent file creates nothing until the first append.
  EXPECT_FALSE(fs::exists(path_));

  HistoryRecord chinese{
      1700000000,         "recv", "设备-01", "报告 终稿.docx", 18446744073709551615u, "success",
      "0123456789abcdef", true};
  append_history(chinese);
  // Two-space indents, keys in this fixed order and no newline after the closing bracket.
  EXPECT_EQ(file_text(),
            "[\n"
            "  {\n"
            "    \"timestamp\": 1700000000,\n"
            "    \"direction\": \"recv\",\n"
            "    \"deviceName\": \"设备-01\",\n"
            "    \"fileName\": \"报告 终稿.docx\",\n"
            "    \"size\": 18446744073709551615,\n"
            "    \"status\": \"success\",\n"
            "    \"hash\": \"0123456789abcdef\",\n"
            "    \"resumed\": true\n"
            "  }\n"
            "]");

  HistoryRecord escapes{7, "send",   "pc", "a \"quoted\" \\ name\t\x01\x7f é.txt",
                        0, "failed", "",   false};
  append_history(escapes);
  EXPECT_EQ(file_text(),
            "[\n"
            "  {\n"
            "    \"timestamp\": 1700000000,\n"
            "    \"direction\": \"recv\",\n"
            "    \"deviceName\": \"设备-01\",\n"
            "    \"fileName\": \"报告 终稿.docx\",\n"
            "    \"size\": 18446744073709551615,\n"
            "    \"status\": \"success\",\n"
            "    \"hash\": \"0123456789abcdef\",\n"
            "    \"resumed\": true\n"
            "  },\n"
            "  {\n"
            "    \"timestamp\": 7,\n"
            "    \"direction\": \"send\",\n"
            "    \"deviceName\": \"pc\",\n"
            "    \"fileName\": \"a \\\"quoted\\\" \\\\ name\\t\\u0001\x7f é.txt\",\n"
            "    \"size\": 0,\n"
            "    \"status\": \"failed\",\n"
            "    \"hash\": \"\",\n"
            "    \"resumed\": false\n"
            "  }\n"
            "]");

  load_history_from(path_);
  EXPECT_EQ(snapshot_history(std::nullopt), (std::vector<HistoryRecord>{chinese, escapes}));
}

TEST_F(HistoryStore, AppendReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  append_history(make_record(1));
  const std::string before = file_text();
  // A second name for the old file: rewriting in place would change what it shows.
  fs::create_hard_link(path_, tmp_.path / "old");
  append_history(make_record(2));

  // The hard link still shows the old text, so the new content went into a new file that replaced
  // history.json.
  EXPECT_EQ(read_whole_file(tmp_.path / "old").value(), before);
  EXPECT_EQ(file_text(), serialize_history_pretty({make_record(1), make_record(2)}));
  fs::remove(tmp_.path / "old");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"history.json"});
}

// What a killed process can lose: once append_history or reset_history returns, history.json
// holds the change, with no flush in between.
TEST_F(HistoryStore, HistoryJsonHoldsEachChangeWhenTheCallReturns) {
  // Parses the file directly, without flushing, so it sees only what is already on disk.
  auto on_disk = [this] { return parse_history_json(testing::read_file(path_)); };
  append_history(make_record(1));
  EXPECT_EQ(on_disk(), std::vector<HistoryRecord>{make_record(1)});
  append_history(make_record(2));
  EXPECT_EQ(on_disk(), (std::vector<HistoryRecord>{make_record(1), make_record(2)}));
  reset_history();
  // Reset writes exactly "[]".
  EXPECT_EQ(testing::read_file(path_), "[]");
  append_history(make_record(3));
  EXPECT_EQ(on_disk(), std::vector<HistoryRecord>{make_record(3)});

  // Appends that arrive together may share a write, but none returns before its record is in.
  constexpr int THREADS = 8;
  // 8 × 20 = 160 records plus record 3 makes 161, below the limit of 200, so none is dropped and
  // each writer can find its own record.
  constexpr std::uint64_t PER_THREAD = 20;  // all of them fit in the newest 200
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([t, &on_disk] {
      for (std::uint64_t i = 0; i < PER_THREAD; ++i) {
        HistoryRecord r = make_record(i);
        r.device_name = "writer-" + std::to_string(t);
        append_history(r);
        // Other threads may write between the append and this read, but the record just appended
        // must already be in the file.
        const auto stored = on_disk();
        ASSERT_TRUE(stored.has_value());
        EXPECT_NE(std::find(stored->begin(), stored->end(), r), stored->end())
            << r.device_name << " record " << i;
      }
    });
  }
  for (auto& w : writers)
    w.join();
  EXPECT_EQ(on_disk(), snapshot_history(std::nullopt));
  // One record survives from before, plus 8 × 20 from the threads: 161.
  EXPECT_EQ(snapshot_history(std::nullopt).size(), 1 + THREADS * PER_THREAD);
}

TEST_F(HistoryStore, AcceptsAnyKeyOrderSkipsUnknownKeysAndTakesTheFullNumberRange) {
  load_text(
      " \n[ {\"resumed\": true, \"hash\": \"h\", \"status\": \"failed\", \"size\": 0,\n"
      "     \"fileName\": \"\\u62a5\\u544a\", \"deviceName\": \"d\", \"direction\": \"x\",\n"
      "     \"timestamp\": 18446744073709551615, \"note\": null, \"extra\": {\"a\": [1, -2.5]},\n"
      "     \"list\": [], \"flag\": false, \"n\": -1} ]\t\n");
  EXPECT_EQ(snapshot_history(std::nullopt),
            (std::vector<HistoryRecord>{
                {18446744073709551615u, "x", "d", "报告", 0, "failed", "h", true}}));

  load_text("[]");
  EXPECT_TRUE(snapshot_history(std::nullopt).empty());
}

// Each bad file loads as an empty history, although its first record is valid; the file stays
// as it is until the next append, which replaces it with a one-record list.
TEST_F(HistoryStore, AnyFaultInTheFileEmptiesTheWholeHistory) {
  const std::string good =
      "{\"timestamp\": 1, \"direction\": \"send\", \"deviceName\": \"d\", \"fileName\": \"f\", "
      "\"size\": 2, \"status\": \"success\", \"hash\": \"h\", \"resumed\": false}";
  // The file holds the good record and then a copy with one substitution, so the fault sits in the
  // second record.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string record = good;
    // Every from-text occurs in good. For "\"h\"", the first match is the hash value.
    record.replace(record.find(from), from.size(), to);
    return "[" + good + ",\n" + record + "]";
  };
  const struct {
    const char* fault;
    std::string text;
  } cases[] = {
      {"missing resumed", with(", \"resumed\": false", "")},
      {"missing timestamp", with("\"timestamp\": 1, ", "")},
      {"key given twice", with("\"hash\": \"h\"", "\"hash\": \"h\", \"hash\": \"h\"")},
      {"key given twice, once escaped",
       with("\"hash\": \"h\"", "\"hash\": \"h\", \"h\\u0061sh\": \"h\"")},
      {"unknown key given twice", with("\"hash\"", "\"x\": 1, \"x\": 2, \"hash\"")},
      {"null", with("\"h\"", "null")},
      {"negative size", with("\"size\": 2", "\"size\": -2")},
      {"float timestamp", with("\"timestamp\": 1", "\"timestamp\": 1.0")},
      {"exponent timestamp", with("\"timestamp\": 1", "\"timestamp\": 1e3")},
      {"size above 2^64-1", with("\"size\": 2", "\"size\": 18446744073709551616")},
      {"size as text", with("\"size\": 2", "\"size\": \"2\"")},
      {"resumed as number", with("\"resumed\": false", "\"resumed\": 0")},
      {"text field as number", with("\"f\"", "7")},
      {"text field as object", with("\"h\"", "{}")},
      {"byte-order mark", "\xEF\xBB\xBF[" + good + "]"},
      {"not an array", good},
      {"element not an object", "[" + good + ", 1]"},
      {"element an array", "[" + good + ", [" + good + "]]"},
      {"trailing garbage", "[" + good + "] x"},
      {"trailing NUL", "[" + good + "]" + std::string(1, '\0')},
      {"NUL, then garbage", "[" + good + "]\n" + std::string(1, '\0') + " x"},
      {"second value", "[" + good + "] []"},
      {"cut short", "[" + good + ",\n  {\"timestamp\": 1"},
      {"empty file", ""},
      {"invalid UTF-8", with("\"f\"", "\"\xC3\x28\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Loading a faulty file leaves it untouched on disk.
    load_text(c.text);
    EXPECT_TRUE(snapshot_history(std::nullopt).empty());
    EXPECT_EQ(file_text(), c.text);

    // The next append writes the in-memory list, which now holds one record, over the faulty file.
    append_history(make_record(9));
    EXPECT_EQ(file_text(), serialize_history_pretty({make_record(9)}));
  }
}

// A flushed copy beside history.json means that the last writes may not have reached the disk.
struct UnflushedEndCase {
  const char* what;
  std::optional<std::string> file;  // history.json as found; none: missing
  // Content of the flushed copy.
  std::string copy;
  // Timestamps expected after loading.
  std::vector<std::uint64_t> loaded;
};

TEST_F(HistoryStore, AfterAnUnflushedEndTheCopyStandsInOnlyForAnUnreadableFile) {
  const std::string one = serialize_history_pretty({make_record(1)});
  const std::string two = serialize_history_pretty({make_record(1), make_record(2)});
  // A file that is empty, cut short or missing yields to the copy. An intact file wins even though
  // it holds more than the copy. When neither reads, the history is empty.
  const std::vector<UnflushedEndCase> cases = {
      {"emptied by a power loss", "", one, {1}}, {"half written", two.substr(0, 40), one, {1}},
      {"missing", std::nullopt, one, {1}},       {"intact: newer than the copy", two, one, {1, 2}},
      {"both unreadable", "", "[", {}},
  };
  const fs::path copy = flushed_copy_path(path_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // fs::remove does not fail on an absent file, and removing first gives the "missing" case no
    // file.
    fs::remove(path_);
    if (c.file) testing::write_file(path_, *c.file);
    testing::write_file(copy, c.copy);
    load_history_from(path_);
    EXPECT_EQ(timestamps(snapshot_history(std::nullopt)), c.loaded);
    // After an empty load nothing has settled, so only the loaded timestamps are checked.
    if (c.loaded.empty()) continue;
    // Settled: history.json holds what was loaded, and no copy is left to mislead a later start.
    EXPECT_EQ(parse_history_json(testing::read_file(path_)), snapshot_history(std::nullopt));
    EXPECT_FALSE(fs::exists(copy));
  }
}

TEST_F(HistoryStore, LoadKeepsEveryRecordAndTheNextAppendKeepsTheNewest200) {
  std::vector<HistoryRecord> stored;
  for (std::uint64_t t = 1; t <= 250; ++t)
    stored.push_back(make_record(t));
  load_text(serialize_history_pretty(stored));
  // Loading trims nothing: all 250 records stay.
  EXPECT_EQ(snapshot_history(std::nullopt).size(), 250u);

  append_history(make_record(251));
  const auto kept = snapshot_history(std::nullopt);
  ASSERT_EQ(kept.size(), HISTORY_LIMIT);
  // 251 records trimmed to the newest 200 drops 51.
  EXPECT_EQ(kept.front().timestamp, 52u);  // 1 to 51 are gone
  EXPECT_EQ(kept.back().timestamp, 251u);
  EXPECT_EQ(file_text(), serialize_history_pretty(kept));

  append_history(make_record(252));
  EXPECT_EQ(snapshot_history(std::nullopt).size(), HISTORY_LIMIT);
  // The limit holds on every append: 252 − 200 = 52 records dropped.
  EXPECT_EQ(snapshot_history(std::nullopt).front().timestamp, 53u);
}

TEST_F(HistoryStore, SnapshotFiltersByTheExactDirection) {
  append_history(make_record(1, "send"));
  append_history(make_record(2, "recv"));
  append_history(make_record(3, "send"));
  append_history(make_record(4, "recv"));

  const struct {
    std::optional<std::string> direction;
    std::vector<std::uint64_t> expected;
  } cases[] = {
      {"recv", {2, 4}}, {"send", {1, 3}}, {"RECV", {}}, {"", {}}, {"recv ", {}}, {{}, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.direction.value_or("<none>"));
    EXPECT_EQ(timestamps(snapshot_history(c.direction)), c.expected);
  }
}

TEST_F(HistoryStore, ResetWritesAnEmptyListThatReloadsEmpty) {
  append_history(make_record(1));
  append_history(make_record(2));
  reset_history();
  EXPECT_TRUE(snapshot_history(std::nullopt).empty());
  // Reset clears memory and the file together. A reload then stays empty, and an append starts a
  // new list.
  EXPECT_EQ(file_text(), "[]");

  load_history_from(path_);
  EXPECT_TRUE(snapshot_history(std::nullopt).empty());
  append_history(make_record(3));
  EXPECT_EQ(timestamps(snapshot_history(std::nullopt)), std::vector<std::uint64_t>{3});
}

TEST_F(HistoryStore, MissingFolderKeepsRecordsInMemoryUntilAWriteSucceeds) {
  const fs::path folder = tmp_.path / "gone";
  // The folder does not exist, so writes fail, but memory still tracks every change and no folder
  // is created.
  load_history_from(folder / "history.json");
  append_history(make_record(1));
  append_history(make_record(2));
  reset_history();
  append_history(make_record(3));

  EXPECT_EQ(timestamps(snapshot_history(std::nullopt)), std::vector<std::uint64_t>{3});
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(folder_entries().empty());

  fs::create_directory(folder);
  // Once the folder exists, the next append writes the whole in-memory list, 3 and 4, not just the
  // new record.
  append_history(make_record(4));
  flush_history();
  EXPECT_EQ(read_whole_file(folder / "history.json").value(),
            serialize_history_pretty({make_record(3), make_record(4)}));
}

TEST_F(HistoryStore, BeforeAnyLoadChangesStayInMemory) {
  // The store is left unbound, so changes stay in memory and nothing appears in the temporary
  // folder.
  forget_history_for_tests();
  EXPECT_TRUE(snapshot_history(std::nullopt).empty());
  append_history(make_record(1));
  EXPECT_EQ(timestamps(snapshot_history(std::nullopt)), std::vector<std::uint64_t>{1});
  reset_history();
  EXPECT_TRUE(snapshot_history(std::nullopt).empty());
  EXPECT_TRUE(folder_entries().empty());
}

TEST_F(HistoryStore, ConcurrentAppendsKeepFileAndMemoryInStep) {
  constexpr int THREADS = 8;
  // 8 × 50 = 400 appends exceed the limit, so trimming happens while other threads append and the
  // reader takes snapshots.
  constexpr std::uint64_t PER_THREAD = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([t] {
      for (std::uint64_t i = 0; i < PER_THREAD; ++i) {
        HistoryRecord r = make_record(i);
        r.device_name = std::to_string(t);
        append_history(r);
      }
    });
  }
  std::thread reader([] {
    for (int i = 0; i < 200; ++i)
      EXPECT_LE(snapshot_history(std::nullopt).size(), HISTORY_LIMIT);
  });
  for (auto& w : writers)
    w.join();
  reader.join();

  const auto kept = snapshot_history(std::nullopt);
  ASSERT_EQ(kept.size(), HISTORY_LIMIT);
  EXPECT_EQ(file_text(), serialize_history_pretty(kept));
  // Each writer's records keep the order in which that writer appended them.
  std::vector<std::optional<std::uint64_t>> last(THREADS);
  for (const auto& r : kept) {
    // device_name holds the writer's number, which indexes last.
    auto& prev = last[std::stoi(r.device_name)];
    if (prev) {
      // Each writer appends timestamps 0 to 49 in order, so within one writer the kept timestamps
      // must rise.
      EXPECT_GT(r.timestamp, *prev);
    }
    prev = r.timestamp;
  }
  // No temporary file is left after concurrent writes.
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"history.json"});
}

}  // namespace
}  // namespace vobrent::history
