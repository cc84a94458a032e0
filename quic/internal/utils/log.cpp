/*
 * Turns log calls into text lines and hands them to the process's log sink. The default logger is
 * built on the first DefaultLogger call, which parses the environment variable once, so a later
 * change to the variable has no effect. Write puts the optional time and prefix before the
 * message, each followed by a space.
 */
#include "quic/internal/utils/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "util/log_sink.h"

namespace quic::utils {

namespace {
constexpr std::string_view kSubsystem = "quic";

vantle::util::LogLevel SinkLevel(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return vantle::util::LogLevel::Debug;
    case LogLevel::Info: return vantle::util::LogLevel::Info;
    // Nothing lands here as well as Error, so a direct Write at Nothing still reaches the sink, as
    // an error line.
    default: return vantle::util::LogLevel::Error;
  }
}

Logger MakeDefault() {
  Logger l;
  const char* env = std::getenv("CORVANE_LOG_LEVEL");
  bool valid = true;
  LogLevel level = ParseLogLevel(env ? env : "", &valid);
  if (!valid) {
    std::fprintf(stderr,
                 "invalid corvane log level; valid values are debug, info, error "
                 "(see quic/internal/utils/log.h)\n");
  }
  l.SetLogLevel(level);
  return l;
}
}  // namespace

LogLevel ParseLogLevel(std::string_view env, bool* valid) {
  std::string s(env);
  // tolower is undefined for negative values other than EOF, so each char goes through unsigned
  // char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (valid) *valid = true;
  // Empty counts as valid, so an unset variable prints no complaint. Spaces are not trimmed: "
  // debug" is invalid.
  if (s.empty()) return LogLevel::Nothing;
  if (s == "debug") return LogLevel::Debug;
  if (s == "info") return LogLevel::Info;
  if (s == "error") return LogLevel::Error;
  if (valid) *valid = false;
  return LogLevel::Nothing;
}

Logger Logger::WithPrefix(std::string_view p) const {
  Logger l = *this;
  if (l.prefix_.empty()) {
    l.prefix_ = std::string(p);
  } else {
    l.prefix_ += ' ';
    l.prefix_ += p;
  }
  return l;
}

void Logger::Write(LogLevel l, std::string_view msg) const {
  std::string line;
  if (!timeFormat_.empty()) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[128];
    // strftime returns 0 when the text does not fit in buf, and then only the separating space is
    // added.
    size_t n = std::strftime(buf, sizeof buf, timeFormat_.c_str(), &tm);
    line.append(buf, n);
    line += ' ';
  }
  if (!prefix_.empty()) {
    line += prefix_;
    line += ' ';
  }
  line += msg;
  // This logger's level already chose the line; the sink only carries it.
  vantle::util::GetLogSink()->Write(SinkLevel(l), kSubsystem, line, {});
}

Logger& DefaultLogger() {
  static auto* l = new Logger(MakeDefault());  // never destroyed: threads log during exit
  return *l;
}

}  // namespace quic::utils
