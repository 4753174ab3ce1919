// thread_safe: log streams for the daemon's utility code. Values written to a log collect in
// the writing thread's own buffer; thread_safe::endl writes the buffered line, time-stamped, to
// the log's stream under one lock shared by every log, so lines of different threads never
// interleave. The global logs write to standard output, which set_log_output can redirect.
#pragma once

#include <iosfwd>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>

namespace thread_safe {

class safe_log;
// Marks the end of a line; by itself it does nothing but return the log.
safe_log& endl(safe_log& log);

class safe_log {
 public:
  explicit safe_log(std::ostream& out) : out_(out) {}

  template <typename T>
  safe_log& operator<<(const T& value) {
    ss << value;
    return *this;
  }
  // thread_safe::endl writes the line; any other manipulator is ignored.
  safe_log& operator<<(safe_log& (*manip)(safe_log&));
  safe_log& operator<<(std::ostream& (*)(std::ostream&)) { return *this; }

  static std::mutex mtx;  // serialises the lines written to the output streams
  static thread_local std::ostringstream ss;

 private:
  std::ostream& out_;
};

// A stream without a buffer: everything written to it is discarded.
extern std::ostream null_stream;

extern safe_log log;
extern safe_log debug;
extern safe_log error;
extern safe_log warning;
extern safe_log info;
extern safe_log null;

// Makes standard output (standard error) write into the stream's buffer and clears its error
// state. The stream is kept alive until the next call; null restores the original buffer.
void set_log_output(std::shared_ptr<std::ostream> stream);
void set_error_output(std::shared_ptr<std::ostream> stream);
// A file stream opened for appending, or null when the file cannot be opened.
std::shared_ptr<std::ofstream> open_log_file(const std::string& path);

}  // namespace thread_safe
