// Thread-safe log streams (see ThreadSafeLog.h).
#include "service/logging/ThreadSafeLog.h"

#include <chrono>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>

namespace thread_safe {

// Values streamed into a log gather in a text buffer that belongs to the thread, not to the log.
// When endl arrives, the buffered text goes to that log's stream with a local time stamp, under
// the one mutex. A line begun on one log and ended on another therefore comes out whole on the
// second. Redirection swaps the buffer inside std::cout or std::cerr under the same mutex, so it
// cannot cut a line in two.
std::mutex safe_log::mtx;
thread_local std::ostringstream safe_log::ss;

std::ostream null_stream(nullptr);

safe_log log(std::cout);
safe_log debug(std::cout);
safe_log error(std::cout);
safe_log warning(std::cout);
safe_log info(std::cout);
safe_log null(null_stream);

safe_log& endl(safe_log& l) { return l; }

safe_log& safe_log::operator<<(safe_log& (*manip)(safe_log&)) {
  if (manip != &thread_safe::endl) return *this;
  std::lock_guard<std::mutex> g(mtx);
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  long long micro = us % 1000000;
  // A clock before 1970 gives a negative remainder: -1 becomes 999999, which still fits the six
  // digits.
  if (micro < 0) micro += 1000000;
  out_ << std::put_time(&tm, "%Y-%m-%d %X") << "." << std::setw(6) << std::setfill('0') << micro
       << " - " << ss.str() << "\n";
  out_.flush();
  ss.str(std::string());
  ss.clear();
  return *this;
}

namespace {

struct Redirect {
  std::ostream& target;
  std::streambuf* original;
  std::shared_ptr<std::ostream> held;
};

Redirect& Out() {
  // Built on the first call, before Set has swapped anything, so original is the buffer a null
  // stream brings back.
  static Redirect r{std::cout, std::cout.rdbuf(), nullptr};
  return r;
}

Redirect& Err() {
  static Redirect r{std::cerr, std::cerr.rdbuf(), nullptr};
  return r;
}

void Set(Redirect& r, std::shared_ptr<std::ostream> stream) {
  std::lock_guard<std::mutex> g(safe_log::mtx);
  r.target.rdbuf(stream ? stream->rdbuf() : r.original);
  r.target.clear();
  r.held = std::move(stream);  // the old stream goes only after nothing points to its buffer
}

}  // namespace

void set_log_output(std::shared_ptr<std::ostream> stream) { Set(Out(), std::move(stream)); }

void set_error_output(std::shared_ptr<std::ostream> stream) { Set(Err(), std::move(stream)); }

std::shared_ptr<std::ofstream> open_log_file(const std::string& path) {
  auto f = std::make_shared<std::ofstream>(path, std::ios::out | std::ios::app);
  if (!f->is_open()) return nullptr;
  return f;
}

}  // namespace thread_safe
