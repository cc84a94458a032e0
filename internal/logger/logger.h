// The daemon's structured logger.
//
// One process-wide logger, `DaemonLogger()`, writes one line per entry:
//   "<local time> <host name> VantleAgent[<pid>] [<LEVEL>]: <message>" then " key=value"
//   for each field, in the order the fields were given.
// Hooks see the entries of their levels before the line is written; the daemon adds
// the controller upload's (AddDaemonHook). Debug and trace entries are discarded
// before any formatting or hook while the level is info.
//
// Usage:
//   logger::With({{"module", "daemon"}, {"fn", "runDaemon"}}).WithError(err)
//       .Warn("Configuration loading failed, using defaults");
//   logger::With({{"module", "database"}}).Infof("opened {}", path);
//
// Values of fields whose key names a secret ("provision_key", "private_key", "token",
// "password", ...) are replaced by "[REDACTED]" when the field is made, so secrets do
// not reach the file or the upload even when passed by mistake. Never put a secret
// into a message text.
//
// InitLogger also installs the logger as the sink of util's subsystem
// loggers (quic, p2p, ...): their entries carry the field module=<subsystem>.
//
// Thread safety: every function here may be called from any thread at any time.
// Logging never fails for its caller; hooks must not block it.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/logger/rotating_writer.h"
#include "util/duration.h"
#include "util/error.h"

namespace vantle::logger {

// Levels by number; the number is what the controller upload carries.
enum class Level : uint32_t {
  Panic = 0,
  Fatal = 1,
  Error = 2,
  Warning = 3,
  Info = 4,
  Debug = 5,
  Trace = 6,
};

// "PANIC", "FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"; "UNKNOWN" otherwise.
std::string_view LevelText(Level l);

// A named field with its value in its default text form: text unchanged, numbers in
// decimal, booleans as true/false, errors by their message ("<nil>" for none),
// durations as util::FormatDuration ("1m30.5s").
struct Field {
  std::string key;
  std::string value;
  bool text = false;  // the value was given as text

  template <class T>
    requires std::convertible_to<const T&, std::string_view>
  Field(std::string k, const T& v) : key(std::move(k)), value(std::string_view(v)), text(true) {
    Redact();
  }
  template <class T>
    requires std::same_as<T, bool>
  Field(std::string k, T v) : key(std::move(k)), value(v ? "true" : "false") { Redact(); }
  template <class T>
    requires(std::is_arithmetic_v<T> && !std::same_as<T, bool>)
  Field(std::string k, T v) : key(std::move(k)), value(fmt::format("{}", v)) { Redact(); }
  Field(std::string k, const util::Error& e) : key(std::move(k)), value(e.Message()) {
    Redact();
  }
  template <class Rep, class Period>
  Field(std::string k, std::chrono::duration<Rep, Period> d)
      : key(std::move(k)),
        value(util::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {
    Redact();
  }

 private:
  void Redact();
};

using Fields = std::vector<Field>;

// What a hook or formatter sees.
struct EntryData {
  Level level = Level::Info;
  std::string_view message;
  std::span<const Field> fields;
  std::chrono::system_clock::time_point time;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual util::Result<std::string> Format(const EntryData& e) const = 0;
};

// The daemon's line format. The host name is the one last given to SetHostName.
class SyslogFormatter final : public Formatter {
 public:
  std::string modelName = "VantleAgent";
  util::Result<std::string> Format(const EntryData& e) const override;
};

class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  // Runs on the logging thread; must not block.
  virtual util::Status Fire(const EntryData& e) = 0;
};

// The host name written in every line; the configuration sets it whenever the current
// configuration changes (empty before it is loaded).
void SetHostName(std::string name);
std::string HostName();

class Logger {
 public:
  Logger(std::shared_ptr<Writer> out, Level level);
  ~Logger();

  Level level() const { return level_.load(std::memory_order_relaxed); }
  void SetLevel(Level l) { level_.store(l, std::memory_order_relaxed); }
  bool Enabled(Level l) const { return static_cast<uint32_t>(l) <= static_cast<uint32_t>(level()); }

  void SetFormatter(std::shared_ptr<const Formatter> f);
  void AddHook(std::shared_ptr<Hook> h);

  // Logs when `l` is enabled: hooks of the level, then one formatted line.
  void Log(Level l, std::string_view message, std::span<const Field> fields);
  // The same without the level check (subsystem loggers with their own level).
  void LogUnfiltered(Level l, std::string_view message, std::span<const Field> fields);

  const std::shared_ptr<Writer>& writer() const { return out_; }

 private:
  struct Hooks;
  std::shared_ptr<Writer> out_;
  std::atomic<Level> level_;
  std::unique_ptr<Hooks> hooks_;
};

// A logger with the SyslogFormatter and the daemon hooks (AddDaemonHook), as the
// daemon uses.
std::shared_ptr<Logger> newLogger(std::shared_ptr<Writer> out, Level level);

// The process-wide logger: standard output at level info until InitLogger.
std::shared_ptr<Logger> DaemonLogger();
void SetDaemonLogger(std::shared_ptr<Logger> l);

// Opens the daemon log at `path` (30 MiB rotation, 10 backups; its directory made 0750,
// group adm where it exists: RestrictLogDirectory) and makes it the
// DaemonLogger; an empty path or an open failure ("Failed to open log file %s, falling
// back to stdout: %v" on standard error) gives standard output. Installs the util sink.
void InitLogger(const std::string& path, Level level);

// Per-subsystem level for the util subsystem loggers (e.g. the QUIC implementation's
// level from its environment variable); without one the DaemonLogger's level applies.
void SetSubsystemLevel(std::string subsystem, Level l);

// An entry under construction: fields first, then one call that logs it. Without a
// logger it logs to whatever DaemonLogger() is at that moment. Panic and Fatal only
// log at their level; stopping the process is the caller's decision.
class Entry {
 public:
  Entry() = default;
  explicit Entry(std::shared_ptr<Logger> l) : logger_(std::move(l)) {}

  Entry WithField(Field f) const&;
  Entry WithField(Field f) &&;
  Entry WithFields(std::initializer_list<Field> fs) &&;
  Entry WithError(const util::Error& err) &&;  // field "error"

  void Log(Level l, std::string_view message) const;
  void Panic(std::string_view m) const { Log(Level::Panic, m); }
  void Fatal(std::string_view m) const { Log(Level::Fatal, m); }
  void Error(std::string_view m) const { Log(Level::Error, m); }
  void Warn(std::string_view m) const { Log(Level::Warning, m); }
  void Info(std::string_view m) const { Log(Level::Info, m); }
  void Debug(std::string_view m) const { Log(Level::Debug, m); }
  void Trace(std::string_view m) const { Log(Level::Trace, m); }

  template <class... A>
  void Logf(Level l, fmt::format_string<A...> f, A&&... a) const {
    if (!Enabled(l)) return;
    Log(l, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const { Logf(Level::Error, f, std::forward<A>(a)...); }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const { Logf(Level::Warning, f, std::forward<A>(a)...); }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const { Logf(Level::Info, f, std::forward<A>(a)...); }
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const { Logf(Level::Debug, f, std::forward<A>(a)...); }

  bool Enabled(Level l) const;
  const Fields& fields() const { return fields_; }

 private:
  std::shared_ptr<Logger> logger_;
  Fields fields_;
};

// Entry on the DaemonLogger with these fields.
Entry With(std::initializer_list<Field> fs);

// Hooks for every daemon logger: `h` joins the current DaemonLogger and every logger
// newLogger makes from now on. How a module above the logger (the controller upload,
// internal/logger/upload) sees the daemon's entries without the logger depending on
// it. Meant for the process's start; a hook stays for the process's life.
void AddDaemonHook(std::shared_ptr<Hook> h);

}  // namespace vantle::logger
