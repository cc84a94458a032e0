/*
 * Turns log entries into text lines and passes them to hooks and a writer. An Entry collects
 * fields, picks its own logger or the current daemon logger, and calls Log; after the level check,
 * LogUnfiltered fires the matching hooks, formats the line and writes it. Entries from util's
 * subsystem loggers arrive through DaemonSink, which applies any level set for that subsystem
 * instead of the logger's. The daemon logger, host name, registered hooks and subsystem levels are
 * process-wide state, each created on first use. InitLogger must run before subsystem entries
 * reach this logger, since it installs the sink.
 */
#include "internal/logger/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "internal/logger/shared_slot.h"
#include "util/log_sink.h"
#include "util/time_text.h"

namespace vantle::logger {
namespace {

// Must be written in lower case: IsSecretKey lowers the key and then compares it with these as
// they stand.
constexpr std::string_view kSecretKeys[] = {
    "provision_key", "private_key", "priv_key",  "privkey",       "secret",
    "token",         "access_token", "refresh_token", "auth_token", "password",
    "passwd",        "auth_key",    "api_key",   "authorization", "psk",
};

// Matches the whole key regardless of case: "Auth_Token" equals "auth_token", while "token_count"
// matches nothing. Each further spelling needs its own entry in the list.
bool IsSecretKey(std::string_view key) {
  std::string lower(key);
  // The lambda takes unsigned char because std::tolower is undefined for negative char values.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(std::begin(kSecretKeys), std::end(kSecretKeys), lower) != std::end(kSecretKeys);
}

std::string LineTime(std::chrono::system_clock::time_point t) { return util::FormatLocalTimeMillis(t); }

// Allocated once and never deleted, so code that still logs while static objects are destroyed
// finds it alive; the other process-wide holders here do the same. It starts with an empty string,
// so HostName can dereference it before any name is set.
detail::SharedSlot<const std::string>& HostSlot() {
  static auto* slot = new detail::SharedSlot<const std::string>(std::make_shared<const std::string>());
  return *slot;
}

// The hooks of AddDaemonHook, copied into every logger newLogger makes.
struct DaemonHooks {
  std::mutex mu;
  std::vector<std::shared_ptr<Hook>> hooks;
};

DaemonHooks& RegisteredHooks() {
  static auto* h = new DaemonHooks;
  return *h;
}

detail::SharedSlot<Logger>& LoggerSlot() {
  static auto* slot = new detail::SharedSlot<Logger>(newLogger(StdoutWriter(), Level::Info));
  return *slot;
}

Level FromUtil(util::LogLevel l) {
  switch (l) {
    case util::LogLevel::Trace: return Level::Trace;
    case util::LogLevel::Debug: return Level::Debug;
    case util::LogLevel::Info: return Level::Info;
    case util::LogLevel::Warn: return Level::Warning;
    case util::LogLevel::Error: return Level::Error;
    case util::LogLevel::Fatal: return Level::Fatal;
  }
  // Reached only by a value outside the enumerators, which is then treated as Info.
  return Level::Info;
}

// Levels by subsystem name. The transparent std::less<> lets Enabled look up a string_view without
// building a std::string for each check.
struct SubsystemLevels {
  std::shared_mutex mu;
  std::map<std::string, Level, std::less<>> levels;
};

SubsystemLevels& Subsystems() {
  static auto* s = new SubsystemLevels;
  return *s;
}

// Entries of util's subsystem loggers, with module=<subsystem>.
class DaemonSink final : public util::LogSink {
 public:
  // Adds the subsystem as the first field unless the entry brings its own "module", so the line
  // never has two from this step. It logs unfiltered because Enabled applies the levels: a
  // subsystem set to Debug would otherwise lose its debug entries while the daemon logger is at
  // Info.
  void Write(util::LogLevel level, std::string_view subsystem, std::string_view message,
             std::span<const util::LogField> fields) override {
    Fields fs;
    fs.reserve(fields.size() + 1);
    bool has_module = std::any_of(fields.begin(), fields.end(),
                                  [](const util::LogField& f) { return f.key == "module"; });
    if (!has_module) fs.emplace_back("module", subsystem);
    for (const auto& f : fields) fs.emplace_back(f.key, f.value);
    DaemonLogger()->LogUnfiltered(FromUtil(level), message, fs);
  }
  bool Enabled(util::LogLevel level, std::string_view subsystem) const override {
    Level l = FromUtil(level);
    auto& s = Subsystems();
    {
      std::shared_lock<std::shared_mutex> lk(s.mu);
      auto it = s.levels.find(subsystem);
      if (it != s.levels.end()) {
        // Lower numbers are more severe. With Debug (5) set for the subsystem, Info (4) passes and
        // Trace (6) does not. The set level replaces the daemon logger's, so it can also be the
        // stricter one.
        return static_cast<uint32_t>(l) <= static_cast<uint32_t>(it->second);
      }
    }
    return DaemonLogger()->Enabled(l);
  }
};

}  // namespace

std::string_view LevelText(Level l) {
  switch (l) {
    case Level::Panic: return "PANIC";
    case Level::Fatal: return "FATAL";
    case Level::Error: return "ERROR";
    case Level::Warning: return "WARNING";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "UNKNOWN";
}

// Called by each Field constructor after the value is converted, so hooks and the formatter
// receive the replacement. `text` becomes true because the replacement is text even where the
// value was a number.
void Field::Redact() {
  if (IsSecretKey(key)) {
    value = "[REDACTED]";
    text = true;
  }
}

void SetHostName(std::string name) {
  HostSlot().store(std::make_shared<const std::string>(std::move(name)));
}

std::string HostName() { return *HostSlot().load(); }

util::Result<std::string> SyslogFormatter::Format(const EntryData& e) const {
  std::string line = fmt::format("{} {} {}[{}] [{}]: {}", LineTime(e.time), HostName(), modelName,
                                 static_cast<long>(::getpid()), LevelText(e.level), e.message);
  for (const auto& f : e.fields) {
    line += ' ';
    line += f.key;
    line += '=';
    line += f.value;
  }
  line += '\n';
  return line;
}

// Hooks by level and the formatter; replaced copy-on-write, so logging holds no lock
// while hooks run or lines are formatted.
struct Logger::Hooks {
  // A hook with its levels folded into bits, bit n standing for level n: Error (2) and Warning (3)
  // give 4 + 8 = 12.
  struct Registered {
    std::shared_ptr<Hook> hook;
    uint32_t level_mask = 0;
  };
  std::mutex mu;  // serialises writers of `list`
  detail::SharedSlot<const std::vector<Registered>> list{
      std::make_shared<const std::vector<Registered>>()};
  detail::SharedSlot<const Formatter> formatter{std::make_shared<const SyslogFormatter>()};
};

Logger::Logger(std::shared_ptr<Writer> out, Level level)
    : out_(std::move(out)), level_(level), hooks_(std::make_unique<Hooks>()) {}

Logger::~Logger() = default;

// LogUnfiltered calls through the stored pointer without a check, so `f` must not be null.
void Logger::SetFormatter(std::shared_ptr<const Formatter> f) {
  hooks_->formatter.store(std::move(f));
}

// Asks the hook for its levels once, here; a later change in what Levels() returns has no effect.
// Adding the same hook twice makes it fire twice.
void Logger::AddHook(std::shared_ptr<Hook> h) {
  uint32_t mask = 0;
  for (Level l : h->Levels()) mask |= 1u << static_cast<uint32_t>(l);
  // Held from the copy to the store: two callers copying the same old list would otherwise each
  // store their own, and one hook would be lost.
  std::lock_guard<std::mutex> lk(hooks_->mu);
  auto next = std::make_shared<std::vector<Hooks::Registered>>(*hooks_->list.load());
  next->push_back({std::move(h), mask});
  hooks_->list.store(std::move(next));
}

void Logger::Log(Level l, std::string_view message, std::span<const Field> fields) {
  if (!Enabled(l)) return;
  LogUnfiltered(l, message, fields);
}

void Logger::LogUnfiltered(Level l, std::string_view message, std::span<const Field> fields) {
  // Holds views of the caller's message and fields, so a hook that needs them after Fire returns
  // must copy them. Hooks and line share this one timestamp.
  EntryData e{l, message, fields, std::chrono::system_clock::now()};
  // Shifting by 32 or more would be undefined. Such a level gets no bit and so no hook, but its
  // line is still written, as "UNKNOWN".
  uint32_t bit = static_cast<uint32_t>(l) < 32 ? 1u << static_cast<uint32_t>(l) : 0;
  for (const auto& r : *hooks_->list.load()) {
    if (!(r.level_mask & bit)) continue;
    if (auto st = r.hook->Fire(e); !st) {
      // Goes to standard error rather than through the logger, which would fire the hooks again;
      // the remaining hooks and the line still follow.
      std::fputs(fmt::format("Failed to fire hook: {}\n", st.error().Message()).c_str(), stderr);
    }
  }
  auto line = hooks_->formatter.load()->Format(e);
  if (!line) {
    std::fputs(fmt::format("Failed to obtain reader, {}\n", line.error().Message()).c_str(), stderr);
    return;
  }
  (void)out_->Write(*line);
}

// The registration lock is held while hooks are added, and AddHook calls each hook's Levels().
// Levels() must therefore not call newLogger or AddDaemonHook, which take the same mutex.
std::shared_ptr<Logger> newLogger(std::shared_ptr<Writer> out, Level level) {
  auto l = std::make_shared<Logger>(std::move(out), level);
  auto f = std::make_shared<SyslogFormatter>();
  f->modelName = "VantleAgent";
  l->SetFormatter(std::move(f));
  auto& registered = RegisteredHooks();
  std::lock_guard<std::mutex> lk(registered.mu);
  for (const auto& h : registered.hooks) l->AddHook(h);
  return l;
}

// DaemonLogger() also has to be called before the lock is taken: its first call builds a logger
// through newLogger, which locks the same mutex.
void AddDaemonHook(std::shared_ptr<Hook> h) {
  // The current logger first: made now, it must not get the hook from the list too.
  auto current = DaemonLogger();
  {
    auto& registered = RegisteredHooks();
    std::lock_guard<std::mutex> lk(registered.mu);
    registered.hooks.push_back(h);
  }
  current->AddHook(std::move(h));
}

std::shared_ptr<Logger> DaemonLogger() { return LoggerSlot().load(); }

// A null logger is ignored and the current one stays, so callers can use DaemonLogger() without a
// check.
void SetDaemonLogger(std::shared_ptr<Logger> l) {
  if (l) LoggerSlot().store(std::move(l));
}

void InitLogger(const std::string& path, Level level) {
  std::shared_ptr<Writer> w = StdoutWriter();
  if (!path.empty()) {
    // "logs/agent.log" gives "logs/". For a bare "agent.log", npos + 1 wraps to 0, the directory
    // is empty and no directory is restricted.
    std::string dir = path.substr(0, path.find_last_of('/') + 1);
    if (!dir.empty()) RestrictLogDirectory(dir);
    auto rw = NewRotatingWriter(path, kDefaultMaxSize, kDefaultMaxBackups, std::chrono::nanoseconds(0));
    if (rw) {
      w = *rw;
    } else {
      std::fputs(fmt::format("Failed to open log file {}, falling back to stdout: {}\n", path,
                             rw.error().Message())
                     .c_str(),
                 stderr);
    }
  }
  SetDaemonLogger(newLogger(std::move(w), level));
  static std::once_flag sink_once;
  // Once is enough however often InitLogger runs, because DaemonSink asks for the current daemon
  // logger at each entry.
  std::call_once(sink_once, [] { util::SetLogSink(std::make_shared<DaemonSink>()); });
}

void SetSubsystemLevel(std::string subsystem, Level l) {
  auto& s = Subsystems();
  std::unique_lock<std::shared_mutex> lk(s.mu);
  s.levels[std::move(subsystem)] = l;
}

// Copies, so a named entry can serve as the base for several others; the overload for temporaries
// below extends the entry in place.
Entry Entry::WithField(Field f) const& {
  Entry e = *this;
  e.fields_.push_back(std::move(f));
  return e;
}

Entry Entry::WithField(Field f) && {
  fields_.push_back(std::move(f));
  return std::move(*this);
}

Entry Entry::WithFields(std::initializer_list<Field> fs) && {
  fields_.insert(fields_.end(), fs.begin(), fs.end());
  return std::move(*this);
}

Entry Entry::WithError(const util::Error& err) && {
  fields_.emplace_back("error", err);
  return std::move(*this);
}

// Chooses the logger as Log does. Logf asks here first, so a disabled level costs no message
// formatting.
bool Entry::Enabled(Level l) const {
  return (logger_ ? logger_ : DaemonLogger())->Enabled(l);
}

void Entry::Log(Level l, std::string_view message) const {
  (logger_ ? logger_ : DaemonLogger())->Log(l, message, fields_);
}

Entry With(std::initializer_list<Field> fs) {
  return Entry().WithFields(fs);
}

}  // namespace vantle::logger
