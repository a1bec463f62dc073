/*
 * Exercises the logging path from formatting to disk. format_line builds one text line,
 * file_name_for picks the UTC day's file, DailyFileWriter appends to that file and moves on at UTC
 * midnight, the filter parsed from the environment decides which level and target pairs pass, and
 * LogQueue hands lines from any thread to a LineSink on its own writer. DailyFileWriter also
 * serves as such a sink. The last test installs the process-wide log, which can happen once per
 * process, so it keeps its expectations to what that single install shows.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include "core/log_writer.h"
#include "support/files.h"
#include "support/scoped.h"

namespace vobrent::log {
namespace {

using testing::EnvVar;
using testing::read_file;
using testing::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono;

// sys_days counts UTC days, so the time point built here does not depend on the TZ variable. The
// microseconds default to zero.
TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

TEST(LineFormat, TimeLevelTargetAndMessage) {
  struct Case {
    TimePoint t;
    Level level;
    std::string_view target;
    std::string_view message;
    std::string_view line;
  };
  // The level is right-aligned in five characters (" INFO", " WARN", "ERROR", "DEBUG", "TRACE"),
  // and the fraction always has six digits, so 7 µs prints as .000007. The target is printed as
  // given. An empty message still leaves "target: " before the newline.
  const Case cases[] = {
      {utc(2025, 3, 4, 5, 6, 7, 123456), Level::Info, APP, "启动 Vobrent v3.2.0（设备名：PC-01）",
       "2025-03-04T05:06:07.123456Z  INFO vobrent_lib: 启动 Vobrent v3.2.0（设备名：PC-01）\n"},
      {utc(2025, 12, 31, 23, 59, 59, 7), Level::Error, TRANSPORT, "全部 IP 均不可达: x",
       "2025-12-31T23:59:59.000007Z ERROR vobrent_lib::transport: 全部 IP 均不可达: x\n"},
      {utc(2025, 1, 2, 0, 0, 0), Level::Warn, DISCOVERY, "w",
       "2025-01-02T00:00:00.000000Z  WARN vobrent_lib::discovery: w\n"},
      {utc(2025, 1, 2, 3, 4, 5, 999999), Level::Debug, "Gtk", "",
       "2025-01-02T03:04:05.999999Z DEBUG Gtk: \n"},
      {utc(2025, 1, 2, 3, 4, 5, 10), Level::Trace, SETTINGS, "t",
       "2025-01-02T03:04:05.000010Z TRACE vobrent_lib::settings: t\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(format_line(c.t, c.level, c.target, c.message), c.line);
  // Nanoseconds are cut, not rounded up into the next microsecond.
  EXPECT_EQ(format_line(utc(2025, 1, 2, 3, 4, 5, 1) + nanoseconds{999}, Level::Info, APP, "m"),
            "2025-01-02T03:04:05.000001Z  INFO vobrent_lib: m\n");
}

TEST(LineFormat, DayAndTimeAreUtcWhateverTheLocalZone) {
  // These are POSIX TZ strings for zones 14 hours ahead of UTC and 12 hours behind it. Any use of
  // local time would shift the dates near midnight below.
  for (const char* tz : {"<+14>-14", "<-12>12", "UTC"}) {
    EnvVar zone("TZ", tz);
    // The last microsecond of the 4th still names the 4th's file, and the next line's exact
    // midnight names the 5th.
    EXPECT_EQ(file_name_for(utc(2025, 3, 4, 23, 59, 59, 999999)), "vobrent.log.2025-03-04") << tz;
    EXPECT_EQ(file_name_for(utc(2025, 3, 5, 0, 0, 0)), "vobrent.log.2025-03-05") << tz;
    EXPECT_EQ(format_line(utc(2025, 3, 4, 23, 30, 0), Level::Info, APP, "m"),
              "2025-03-04T23:30:00.000000Z  INFO vobrent_lib: m\n")
        << tz;
  }
}

// The first writer is destroyed before the second opens the same day's file. The second appends to
// it rather than truncating, so both lines remain.
TEST(DailyFile, TwoRunsOnOneDayAppendToOneFile) {
  TempDir dir;
  {
    DailyFileWriter first(dir.path);
    ASSERT_TRUE(first.open(utc(2025, 3, 4, 1, 0, 0)));
    first.write(utc(2025, 3, 4, 1, 0, 0), "one\n");
  }
  DailyFileWriter second(dir.path);
  ASSERT_TRUE(second.open(utc(2025, 3, 4, 22, 0, 0)));
  second.write(utc(2025, 3, 4, 22, 0, 0), "two\n");
  // Writes may be buffered, so the file is read only after flush.
  second.flush();
  EXPECT_EQ(second.current_path(), dir.path / "vobrent.log.2025-03-04");
  EXPECT_EQ(read_file(dir.path / "vobrent.log.2025-03-04"), "one\ntwo\n");
}

TEST(DailyFile, SwitchesToTheNewDayAtUtcMidnight) {
  TempDir dir;
  DailyFileWriter w(dir.path);
  ASSERT_TRUE(w.open(utc(2025, 3, 4, 12, 0, 0)));
  // The file is chosen by each line's own time, not by the time given to open. The line at
  // 23:59:59.999999 still goes to the 4th, and the one at midnight starts the 5th.
  w.write(utc(2025, 3, 4, 23, 59, 59, 999999), "last of the 4th\n");
  w.write(utc(2025, 3, 5, 0, 0, 0), "first of the 5th\n");
  w.flush();
  const std::string old_day = read_file(dir.path / "vobrent.log.2025-03-04");
  EXPECT_EQ(old_day, "last of the 4th\n");

  w.write(utc(2025, 3, 5, 8, 0, 0), "later\n");
  w.write(utc(2025, 3, 7, 1, 0, 0), "two days on\n");  // a gap goes to the date of the line
  w.flush();
  EXPECT_EQ(read_file(dir.path / "vobrent.log.2025-03-04"), old_day);
  EXPECT_EQ(read_file(dir.path / "vobrent.log.2025-03-05"), "first of the 5th\nlater\n");
  EXPECT_EQ(read_file(dir.path / "vobrent.log.2025-03-07"), "two days on\n");
}

TEST(DailyFile, KeepsTheOldFileWhileTheNewOneCannotBeOpened) {
  TempDir dir;
  DailyFileWriter w(dir.path);
  ASSERT_TRUE(w.open(utc(2025, 3, 4, 12, 0, 0)));
  // A directory with the next day's file name makes opening that file fail. The writer then keeps
  // appending to the file it has open instead of losing the line.
  fs::create_directory(dir.path / "vobrent.log.2025-03-05");  // blocks the next day's file
  w.write(utc(2025, 3, 5, 0, 0, 1), "after midnight\n");
  w.flush();
  EXPECT_EQ(read_file(dir.path / "vobrent.log.2025-03-04"), "after midnight\n");

  fs::remove(dir.path / "vobrent.log.2025-03-05");  // the next line tries again
  w.write(utc(2025, 3, 5, 0, 0, 2), "recovered\n");
  w.flush();
  // Once the 5th's file opens, the 4th's file gets nothing more.
  EXPECT_EQ(read_file(dir.path / "vobrent.log.2025-03-04"), "after midnight\n");
  EXPECT_EQ(read_file(dir.path / "vobrent.log.2025-03-05"), "recovered\n");

  // open fails when the folder is missing, and its error message names the file it tried to open.
  DailyFileWriter nowhere(dir.path / "missing");
  const Status st = nowhere.open(utc(2025, 3, 4, 12, 0, 0));
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.error().find("vobrent.log.2025-03-04"), std::string::npos) << st.error();
}

TEST(Filter, DirectivesFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    Level level;
    std::string_view target;
    bool admitted;
  };
  // Unset means info and above for every target. A target directive also covers names below it
  // after "::" (…::discovery::mdns), but not a name that only starts with the same text
  // (vobrent_libx). Among matching directives the longest target wins, whatever their order, so
  // settings=error beats vobrent_lib=debug both ways round. A bare level is the default for all
  // other targets. Level names ignore case, empty entries are skipped, and "off" admits nothing.
  const Case cases[] = {
      {nullptr, Level::Info, APP, true},
      {nullptr, Level::Debug, "Gtk", false},
      {"\xff\xfe", Level::Info, APP, true},  // not UTF-8: "info"
      {"\xff\xfe", Level::Debug, APP, false},
      {"", Level::Error, APP, false},  // set but empty: nothing at all
      {",,", Level::Error, APP, false},
      {"warn", Level::Warn, APP, true},
      {"warn", Level::Info, APP, false},
      {"WARN", Level::Info, APP, false},
      {"WaRn", Level::Warn, "Gtk", true},
      {",,warn,", Level::Warn, APP, true},
      {",,warn,", Level::Info, APP, false},
      {"off", Level::Error, APP, false},
      {"vobrent_lib::discovery=debug,warn", Level::Debug, DISCOVERY, true},
      {"vobrent_lib::discovery=debug,warn", Level::Debug, "vobrent_lib::discovery::mdns", true},
      {"vobrent_lib::discovery=debug,warn", Level::Trace, DISCOVERY, false},
      {"vobrent_lib::discovery=debug,warn", Level::Info, APP, false},
      {"vobrent_lib::discovery=debug,warn", Level::Warn, SETTINGS, true},
      {"info,bad=nonsense", Level::Info, APP, true},
      {"debug,bad=nonsense", Level::Debug, APP, false},  // one bad entry: "info" for all
      {"vobrent_lib=debug,warn", Level::Debug, APP, true},
      {"vobrent_lib=debug,warn", Level::Debug, SETTINGS, true},
      {"vobrent_lib=debug,warn", Level::Debug, "vobrent_libx", false},
      {"vobrent_lib=debug,warn", Level::Warn, "vobrent_libx", true},
      {"vobrent_lib=debug,vobrent_lib::settings=error", Level::Warn, SETTINGS, false},
      {"vobrent_lib=debug,vobrent_lib::settings=error", Level::Debug, DISCOVERY, true},
      {"vobrent_lib::settings=error,vobrent_lib=debug", Level::Warn, SETTINGS, false},
      {"vobrent_lib=off,info", Level::Error, APP, false},
      {"vobrent_lib=off,info", Level::Info, "Gtk", true},
      {"vobrent_lib::settings", Level::Trace, SETTINGS, true},  // a bare target: every level
      {"vobrent_lib::settings", Level::Error, APP, false},      // no bare level: nothing else
      {"warn,info", Level::Info, APP, true},                    // the later one wins
  };
  // A fresh EnvVar per case sets, or with nullptr unsets, the variable read by
  // filter_from_environment.
  for (const Case& c : cases) {
    EnvVar var(FILTER_VARIABLE, c.value);
    EXPECT_EQ(filter_from_environment().admits(c.level, c.target), c.admitted)
        << (c.value ? c.value : "(unset)") << " level " << static_cast<int>(c.level) << " "
        << c.target;
  }
}

TEST(Filter, MalformedEntriesAreRefused) {
  // Refused texts: an empty target, an empty level, two '=' signs, an unknown level name, a space
  // inside a target, a trailing space after a bare level, and bracket or brace syntax. Read from
  // the environment, such a text gives the info default, as "debug,bad=nonsense" does above.
  for (const char* text : {"=info", "vobrent_lib=", "a=b=c", "a=verbose", "a b=info", "warn ",
                           "[span]=debug", "a{x}=info"}) {
    EXPECT_EQ(parse_filter(text), std::nullopt) << text;
  }
}

// Holds the writer thread inside its first write until released.
struct HeldSink : LineSink {
  std::mutex mu;
  std::condition_variable cv;
  // Set by release. Until then, write keeps the writer thread blocked.
  bool released = false;
  // Set as soon as the writer thread calls write. The test waits on it to know that the first line
  // has left the queue.
  bool entered = false;
  std::vector<std::string> lines;

  // entered is set and announced before the wait, so wait_until_entered wakes up while this call
  // is still held. The line is recorded only after release.
  void write(TimePoint, std::string_view line) override {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
    lines.emplace_back(line);
  }
  void flush() override {}
  void wait_until_entered() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(Queue, LinesBeyondCapacityAreDroppedAndCountedWithoutWaiting) {
  HeldSink sink;
  // The capacity is 3. This counts queued lines only, not the one the writer holds.
  LogQueue queue(sink, 3);
  const TimePoint t = utc(2025, 3, 4, 0, 0, 0);
  // The writer takes "held" off the queue and blocks inside the sink, which leaves all three
  // places free.
  ASSERT_TRUE(queue.push(t, "held"));
  sink.wait_until_entered();  // the writer now has "held" in hand and the queue is empty

  std::vector<bool> taken;
  // Three pushes fill the queue. The fourth and fifth return false at once rather than waiting for
  // room.
  for (int i = 0; i < 5; ++i)
    taken.push_back(queue.push(t, "line " + std::to_string(i)));
  EXPECT_EQ(taken, (std::vector<bool>{true, true, true, false, false}));
  // accepted counts "held" plus the three queued lines, 4 in all. written stays 0 while the sink
  // is blocked.
  const Stats while_held = queue.stats();
  EXPECT_EQ(while_held.accepted, 4u);
  EXPECT_EQ(while_held.dropped, 2u);
  EXPECT_EQ(while_held.written, 0u);

  sink.release();
  // flush returns only after the writer has passed every accepted line to the sink, in the order
  // pushed. That is why written reads 4 just after.
  queue.flush();
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"held", "line 0", "line 1", "line 2"}));
  EXPECT_EQ(queue.stats().written, 4u);
}

TEST(Queue, LinesFromManyThreadsReachTheFileWholeAndInEachThreadsOrder) {
  TempDir dir;
  const TimePoint t = utc(2025, 3, 4, 12, 0, 0);
  DailyFileWriter file(dir.path);
  ASSERT_TRUE(file.open(t));
  // Four threads push 8000 lines in all, and the test expects every one to be written, none
  // dropped.
  LogQueue queue(file, QUEUE_CAPACITY);
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      for (int i = 0; i < kLines; ++i) {
        queue.push(t, format_line(t, Level::Info, APP, format_text("线程 {} 第 {} 行", n, i)));
      }
    });
  }
  for (auto& th : threads)
    th.join();
  queue.flush();
  EXPECT_EQ(queue.stats().written, static_cast<unsigned long long>(kThreads * kLines));

  std::ifstream in(dir.path / "vobrent.log.2025-03-04");
  std::vector<int> next(kThreads, 0);
  std::string line;
  int count = 0;
  // Each line must parse with both numbers, so a line split or mixed with another would fail here.
  while (std::getline(in, line)) {
    int n = -1, i = -1;
    ASSERT_EQ(
        std::sscanf(line.c_str(), "2025-03-04T12:00:00.000000Z  INFO vobrent_lib: 线程 %d 第 %d 行",
                    &n, &i),
        2)
        << line;
    // Per thread, the numbers must appear as 0, 1, 2, and so on without gaps. Each thread's lines
    // keep their order, while lines from different threads may interleave freely.
    ASSERT_EQ(i, next[n]++) << line;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// The process-wide log installs once per process; this is the only test that installs it.
TEST(ProcessLog, InstallsOnceAndWritesAdmittedLinesToTheDayFile) {
  // Before install there is no log. The line is dropped, and enabled reports false for every
  // level.
  write(Level::Error, APP, "before install");  // nowhere to go: dropped silently
  EXPECT_FALSE(enabled(Level::Error, APP));

  TempDir dir;
  // install creates this folder along with its missing parents.
  const fs::path logs = dir.path / "data" / "logs";  // created with its parents
  const TimePoint now = utc(2025, 3, 4, 5, 6, 7, 123456);
  // Options are the folder, the filter, a clock that always returns now so the timestamps below
  // are exact, and a queue capacity of 16.
  ASSERT_TRUE(install(Options{logs, *parse_filter("warn,vobrent_lib::discovery=debug"),
                              [now] { return now; }, 16}));
  // A second install reports success but changes nothing: its folder is never created, and the
  // first filter and clock stay in use.
  EXPECT_TRUE(install(Options{dir.path / "other", Filter{}, {}, 1}));  // no effect
  EXPECT_FALSE(fs::exists(dir.path / "other"));

  EXPECT_FALSE(enabled(Level::Info, APP));
  EXPECT_TRUE(enabled(Level::Debug, DISCOVERY));
  // The bare "warn" directive sets the default, so an info line for the app target is filtered
  // out. debug passes only for discovery, through its own directive.
  info(APP, "启动 Vobrent v{}（设备名：{}）", "3.2.0", "PC-01");  // filtered out
  warn(SETTINGS, "设置文件无法解析: {}", "x");
  debug(DISCOVERY, "收到心跳 {}", 42);
  write(Level::Trace, DISCOVERY, "trace through the hook");  // the hook filters too
  // An outside library's target falls under the bare "warn", so its error line passes.
  write(Level::Error, "GLib-GIO", "from a library");
  flush();

  EXPECT_EQ(read_file(logs / "vobrent.log.2025-03-04"),
            "2025-03-04T05:06:07.123456Z  WARN vobrent_lib::settings: 设置文件无法解析: x\n"
            "2025-03-04T05:06:07.123456Z DEBUG vobrent_lib::discovery: 收到心跳 42\n"
            "2025-03-04T05:06:07.123456Z ERROR GLib-GIO: from a library\n");
  // Lines refused by the filter never reach the queue. They count as neither accepted nor dropped,
  // which leaves 3 of each accepted and written.
  const Stats s = stats();
  EXPECT_EQ(s.accepted, 3u);
  EXPECT_EQ(s.dropped, 0u);
  EXPECT_EQ(s.written, 3u);
}

}  // namespace
}  // namespace vobrent::log
