// The process-wide log: one filter, one daily file and one queue, installed once and kept until
// the process ends (the writer thread is never stopped, so nothing waits for it at exit).
#include "core/log.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/folders.h"
#include "core/log_writer.h"

namespace vobrent::log {

namespace {

// Appends the decimal digits of value, zero-padded on the left to width digits with any minus sign
// in front: (-5, 3) gives "-005", while (2025, 2) gives "2025", since width only pads and never
// cuts. Digits are produced least significant first, and the buffer holds the 20 digits of any
// 64-bit value.
void put_padded(std::string& out, long long value, int width) {
  char digits[24];
  int n = 0;
  const bool negative = value < 0;
  // Negating in unsigned arithmetic keeps the most negative long long representable, where -value
  // would overflow.
  unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value)
                                  : static_cast<unsigned long long>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) out += '-';
  for (int i = n; i < width; ++i)
    out += '0';
  while (n > 0)
    out += digits[--n];
}

// "YYYY-MM-DD" of the UTC day of `t`.
void put_date(std::string& out, std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  put_padded(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  put_padded(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  put_padded(out, static_cast<unsigned>(ymd.day()), 2);
}

// Every name is five characters wide, so messages start in one column. Trace leaves the switch for
// the shared return, so any value not listed also reads TRACE.
std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      break;
  }
  return "TRACE";
}

// Everything write() needs, built completely before the pointer to it is published.
struct Installed {
  Filter filter;
  Clock clock;
  std::unique_ptr<DailyFileWriter> file;
  std::unique_ptr<LogQueue> queue;
};

// Set once by install() and never freed, so that threads still logging at exit find it intact.
std::atomic<Installed*> g_installed{nullptr};

Installed* installed() {
  return g_installed.load(std::memory_order_acquire);
}

}  // namespace

// Floors to the UTC day, so any instant on 2025-03-04 UTC gives "vobrent.log.2025-03-04".
std::string file_name_for(std::chrono::system_clock::time_point t) {
  std::string name = FILE_PREFIX;
  name += '.';
  put_date(name, std::chrono::floor<std::chrono::days>(t));
  return name;
}

std::string format_line(std::chrono::system_clock::time_point t, Level level,
                        std::string_view target, std::string_view message) {
  using namespace std::chrono;
  // Truncating to microseconds first makes the date and the time of day come from one instant, so
  // 05:06:07.1234569 prints as .123456 and never rounds into the next second or day.
  const auto us = floor<microseconds>(t);
  const auto day = floor<days>(us);
  const hh_mm_ss time{us - day};
  std::string line;
  line.reserve(36 + target.size() + message.size());
  put_date(line, day);
  line += 'T';
  put_padded(line, time.hours().count(), 2);
  line += ':';
  put_padded(line, time.minutes().count(), 2);
  line += ':';
  put_padded(line, time.seconds().count(), 2);
  line += '.';
  put_padded(line, time.subseconds().count(), 6);
  line += "Z ";
  line += level_name(level);
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  line += '\n';
  return line;
}

// The mutex and the cached first result make concurrent or repeated calls return the first call's
// outcome. A failed first install is never retried.
bool install(const Options& options) {
  static std::mutex mu;
  static std::optional<bool> first_result;
  std::lock_guard lk(mu);
  if (first_result) return *first_result;

  auto state = std::make_unique<Installed>();
  state->filter = options.filter;
  // An empty clock is replaced here, so write() can call the clock unconditionally.
  state->clock = options.clock ? options.clock : [] { return std::chrono::system_clock::now(); };
  std::error_code ignored;
  std::filesystem::create_directories(options.dir, ignored);  // the file open decides
  state->file = std::make_unique<DailyFileWriter>(options.dir);
  // On failure, state is destroyed and g_installed stays null, so enabled() reports false and
  // write(), stats() and flush() do nothing.
  if (!state->file->open(state->clock())) {
    first_result = false;
    return false;
  }
  state->queue = std::make_unique<LogQueue>(*state->file, options.capacity);
  // The release store pairs with the acquire load in installed(): a thread that sees the pointer
  // also sees the filter, clock, file and queue fully built. Ownership passes to the global, which
  // is never freed.
  g_installed.store(state.release(), std::memory_order_release);
  first_result = true;
  return true;
}

void init_logging() {
  const std::filesystem::path dir = folders::log_dir();
  if (!install(Options{dir, filter_from_environment(), {}, QUEUE_CAPACITY})) {
    // The program goes on without a file log; say so where someone might look.
    std::fprintf(stderr, "vobrent: cannot open the log file in %s\n", dir.c_str());
  }
}

// Returns false before install(), so the level helpers skip formatting entirely.
bool enabled(Level level, std::string_view target) {
  const Installed* s = installed();
  return s != nullptr && s->filter.admits(level, target);
}

// The filter is checked again because callers may come here directly. The clock is read once, so
// the printed time and the time that chooses the day file agree.
void write(Level level, std::string_view target, std::string_view message) {
  Installed* s = installed();
  if (s == nullptr || !s->filter.admits(level, target)) return;
  const auto now = s->clock();
  s->queue->push(now, format_line(now, level, target, message));
}

Stats stats() {
  const Installed* s = installed();
  return s != nullptr ? s->queue->stats() : Stats{};
}

void flush() {
  if (Installed* s = installed()) s->queue->flush();
}

}  // namespace vobrent::log
