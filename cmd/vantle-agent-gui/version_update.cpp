/*
 * Takes an update from its announcement to its end. An announcement stores the version and
 * relabels the tray item; the prompt or the item then starts one detached task, which asks the
 * daemon to install and polls its progress until done, error or the time limit. The task never
 * touches a window itself: it posts jobs, and a render job looks up the current bar and label when
 * it runs, so a closed window is skipped. Success and failure both end in one finish step that
 * clears the running flag. Destruction cancels the task's waits, then waits for the task.
 */
#include "cmd/vantle-agent-gui/version_update.h"

#include <algorithm>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vantle::gui {

namespace {

// Returns a view into the caller's buffer, so the text must outlive the result. Input that is all
// blanks comes back empty.
std::string_view TrimUpdateBlank(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

util::Result<nlohmann::json> ParseUpdateObject(std::string_view body) {
  // With exceptions turned off, a syntax error or an empty body gives a discarded value instead of
  // throwing.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return util::Error::New("invalid JSON");
  // `find` on an array or a number just returns `end`, so without this test `[]` would pass as a
  // record of defaults.
  if (!j.is_object()) return util::Errorf("expected a JSON object, got {}", j.type_name());
  return j;
}

// A text member; absent or null is empty, another type fails.
util::Status ReadUpdateText(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // `out` is left untouched here, so the field keeps the default its struct gave it.
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return util::Errorf("{}: expected a string, got {}", key, it->type_name());
  out = it->get<std::string>();
  return {};
}

}  // namespace

util::Result<VersionUpdateProgress> ParseVersionUpdateProgress(std::string_view body) {
  auto j = ParseUpdateObject(body);
  if (!j) return j.error();
  VersionUpdateProgress p;
  for (auto [key, out] : {std::pair{"status", &p.status}, std::pair{"message", &p.message}, std::pair{"error", &p.error}}) {
    if (auto st = ReadUpdateText(*j, key, *out); !st.ok()) return st.error();
  }
  auto it = j->find("percent");
  if (it != j->end() && !it->is_null()) {
    // Tested before the signed case because `is_number_integer` is true for unsigned values too.
    // The cap keeps 18446744073709551615 from wrapping to -1: it becomes the largest int64.
    if (it->is_number_unsigned()) {
      p.percent = static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(),
                                                                    std::numeric_limits<std::int64_t>::max()));
    } else if (it->is_number_integer()) {
      p.percent = it->get<std::int64_t>();
    } else {
      // Fractions such as 5.5 end here, and so do whole numbers too big for 64 bits, which the
      // parser stores as floating point.
      return util::Errorf("percent: expected an integer, got {}", it->type_name());
    }
  }
  return p;
}

util::Result<VersionUpdateStart> ParseVersionUpdateStart(std::string_view body) {
  auto j = ParseUpdateObject(body);
  if (!j) return j.error();
  VersionUpdateStart s;
  auto it = j->find("status");
  if (it != j->end() && !it->is_null()) {
    if (!it->is_boolean()) return util::Errorf("status: expected a boolean, got {}", it->type_name());
    s.status = it->get<bool>();
  }
  if (auto st = ReadUpdateText(*j, "message", s.message); !st.ok()) return st.error();
  return s;
}

VersionUpdateFace VersionUpdateProgressFace(std::string_view message, std::int64_t percent) {
  // Clamped before both uses, so bar and text agree: 150 gives 1.0 and "(100%)", -5 gives 0.0 and
  // the message alone.
  percent = std::clamp<std::int64_t>(percent, 0, 100);
  VersionUpdateFace f;
  f.fraction = static_cast<double>(percent) / 100.0;
  f.text = percent > 0 ? fmt::format("{} ({}%)", message, percent) : std::string(message);
  return f;
}

std::string UpdatePromptText(std::string_view newVersion, std::string_view currentVersion) {
  return fmt::format("A new version ({}) is available.\nCurrent version: {}\n\nWould you like to install it now?",
                     newVersion, currentVersion);
}

VersionUpdate::VersionUpdate(DaemonLink& link, util::TimerService& timers, VersionUpdateView view,
                             VersionUpdateTimings timings)
    : link_(link), timers_(timers), view_(std::move(view)), timings_(timings) {
  std::tie(ctx_, cancel_) = util::WithCancel(util::Background());
}

VersionUpdate::~VersionUpdate() {
  // Cancelled first, so that `Wait` does not sit through the rest of a poll interval. The context
  // is not handed to the link, so this cancel does not cut short a request already out.
  cancel_();
  tasks_.Wait();
}

void VersionUpdate::Post(std::function<void()> job) {
  // Without a `post` function the job is dropped.
  if (view_.post) view_.post(std::move(job));
}

void VersionUpdate::SetTrayUpdateAvailable(const std::string& version) {
  {
    std::lock_guard lock(updatePromptMutex_);
    updateVersion_ = version;
  }
  if (!view_.setItem) return;
  Post([this, label = fmt::format("{} ({})", kUpdateItemLabel, version)] { view_.setItem(label, true, true); });
}

void VersionUpdate::ShowUpdatePrompt(const std::string& newVersion, const std::string& currentVersion) {
  std::shared_ptr<UpdateWindow> open;
  {
    std::lock_guard lock(updatePromptMutex_);
    open = updatePromptWindow_;
  }
  if (open) {
    // The job holds its own reference, so the window object still exists if it is closed before
    // the job runs.
    Post([open] { open->Raise(); });
    return;
  }
  Post([this, text = UpdatePromptText(newVersion, currentVersion)] {
    {
      // Two announcements close together both found no prompt: the second only raises
      // the one the first made.
      std::unique_lock lock(updatePromptMutex_);
      if (auto made = updatePromptWindow_) {
        // Released before the call into the window, whose handlers may take this same
        // non-recursive mutex.
        lock.unlock();
        made->Raise();
        return;
      }
    }
    if (!view_.openPrompt) return;
    auto window = view_.openPrompt(
        text, [this] { StartVersionUpdate(); },
        [this](UpdateWindow* closed) {
          std::lock_guard lock(updatePromptMutex_);
          // Compared by address, so a late close of an earlier prompt cannot drop a newer one.
          if (updatePromptWindow_.get() == closed) updatePromptWindow_.reset();
        });
    std::lock_guard lock(updatePromptMutex_);
    updatePromptWindow_ = std::move(window);
  });
}

void VersionUpdate::StartVersionUpdate() {
  std::string version;
  {
    std::unique_lock lock(updatePromptMutex_);
    if (updateInProgress_) {
      auto window = updateProgressWindow_;
      lock.unlock();
      if (window) Post([window] { window->Raise(); });
      return;
    }
    if (updateVersion_.empty()) return;
    // The task works on this copy; an announcement during the installation changes the offer, not
    // the version shown in its messages.
    version = updateVersion_;
    updateInProgress_ = true;
  }
  if (view_.setItem) Post([this] { view_.setItem(kUpdateItemLabel, false, false); });
  // Posted before the thread exists, so the window job is handed over ahead of the task's first
  // render.
  Post([this, version] { ShowVersionUpdateProgress(version); });
  // Counted before the thread starts; counted inside it, the destructor could see zero tasks and
  // return too early.
  tasks_.Add();
  std::thread([this, version] {
    RunVersionUpdate(version);
    tasks_.Done();
  }).detach();
}

void VersionUpdate::ShowVersionUpdateProgress(const std::string& version) {
  {
    std::unique_lock lock(updatePromptMutex_);
    // A quick failure can end the installation before this job runs; a window opened then would
    // have nobody to close it.
    if (!updateInProgress_) return;
    if (auto window = updateProgressWindow_) {
      lock.unlock();
      window->Raise();
      return;
    }
  }
  if (!view_.openProgress) return;
  auto parts = view_.openProgress(fmt::format("Preparing update to v{}...", version), [this](UpdateWindow* closed) {
    std::lock_guard lock(updatePromptMutex_);
    if (updateProgressWindow_.get() != closed) return;
    // The three go together, so later renders find nothing to change while the installation
    // carries on.
    updateProgressWindow_.reset();
    updateProgressBar_.reset();
    updateProgressLabel_.reset();
  });
  std::unique_lock lock(updatePromptMutex_);
  if (!updateInProgress_) {
    // The installation ended while the window was being made.
    lock.unlock();
    // Closing runs the handler above, which locks the mutex, hence the unlock first. The fields
    // never held this window, so the handler returns at its comparison.
    if (parts.window) parts.window->Close();
    return;
  }
  updateProgressWindow_ = std::move(parts.window);
  updateProgressBar_ = std::move(parts.bar);
  updateProgressLabel_ = std::move(parts.label);
}

std::string VersionUpdate::CurrentUpdateVersion() {
  std::lock_guard lock(updatePromptMutex_);
  return updateVersion_;
}

bool VersionUpdate::InProgress() {
  std::lock_guard lock(updatePromptMutex_);
  return updateInProgress_;
}

util::Result<VersionUpdateProgress> VersionUpdate::GetVersionUpdateProgress() {
  // One attempt without delay is enough, since the polling loop asks again anyway.
  auto reply = link_.DoHTTPRequestWithRetry("GET", kUpdateProgressPath, std::nullopt, 1, util::Duration::zero());
  if (!reply) return reply.error();
  if (reply->status != 200) return util::Errorf("progress request failed (HTTP {})", reply->status);
  return ParseVersionUpdateProgress(reply->body);
}

void VersionUpdate::RunVersionUpdate(const std::string& version) {
  // The link reads the whole answer with the reply, so an answer that cannot be read
  // fails the request itself.
  auto reply = link_.DoHTTPRequestWithRetry("POST", kUpdateInstallPath, std::nullopt, timings_.installAttempts,
                                            timings_.installDelay);
  if (!reply) return FailVersionUpdate(util::Errorf("failed to start update: {}", reply.error()));
  if (reply->status != 200) {
    return FailVersionUpdate(
        util::Errorf("update start failed (HTTP {}): {}", reply->status, TrimUpdateBlank(reply->body)));
  }
  auto start = ParseVersionUpdateStart(reply->body);
  if (!start) return FailVersionUpdate(util::Errorf("invalid update response: {}", start.error()));
  // A 200 answer can still be a refusal, and `{}` counts as one because `status` defaults to
  // false.
  if (!start->status) return FailVersionUpdate(util::Errorf("failed to start update: {}", start->message));
  PollVersionUpdate(version);
}

void VersionUpdate::PollVersionUpdate(const std::string& version) {
  const util::MonoTime deadline = timers_.clock().Now() + timings_.limit;
  // The limit is tested only between polls, so a request or wait begun before the deadline still
  // runs to its end.
  while (timers_.clock().Now() < deadline) {
    auto progress = GetVersionUpdateProgress();
    if (!progress) {
      // The daemon restarting, unreachable or answering badly: the polling goes on.
      RenderVersionUpdateMessage(kUpdateReconnecting);
    } else {
      const std::string text =
          progress->message.empty() ? fmt::format("Updating to v{}...", version) : progress->message;
      // Rendered before the status is examined, so the daemon's last message is visible during
      // `doneWait`.
      RenderVersionUpdateProgress(text, progress->percent);
      if (progress->status == "done") {
        // False means destruction has begun, so the task leaves without the finish step.
        if (!Sleep(timings_.doneWait)) return;
        return FinishVersionUpdate(true);
      }
      if (progress->status == "error") {
        return FailVersionUpdate(
            util::Errorf("version update failed: {}", progress->error.empty() ? text : progress->error));
      }
    }
    if (!Sleep(timings_.poll)) return;
  }
  FailVersionUpdate(util::Error::New("version update timed out"));
}

bool VersionUpdate::Sleep(util::Duration d) {
  auto [wait, cancel] = util::WithDeadline(ctx_, timers_.clock().Now() + d, timers_);
  wait->Wait();
  // Releases the timer when the wait ended early. The parent context then tells the two endings
  // apart: it is done only when the destructor cancelled it.
  cancel();
  return !ctx_->Done();
}

void VersionUpdate::RenderVersionUpdateProgress(const std::string& message, std::int64_t percent) {
  Post([this, face = VersionUpdateProgressFace(message, percent)] {
    std::shared_ptr<UpdateProgressBar> bar;
    std::shared_ptr<UpdateProgressLabel> label;
    {
      std::lock_guard lock(updatePromptMutex_);
      bar = updateProgressBar_;
      label = updateProgressLabel_;
    }
    if (bar) bar->SetValue(face.fraction);
    if (label) label->SetText(face.text);
  });
}

void VersionUpdate::FinishVersionUpdate(bool success) {
  const std::string version = success ? std::string() : CurrentUpdateVersion();
  std::shared_ptr<UpdateWindow> window;
  {
    std::lock_guard lock(updatePromptMutex_);
    updateInProgress_ = false;
    window = updateProgressWindow_;
    // Cleared in the same locked step as the flag, so a click right after the end cannot start the
    // installed version again.
    if (success) updateVersion_.clear();
  }
  if (window) Post([window] { window->Close(); });
  if (success) {
    if (view_.setItem) Post([this] { view_.setItem(kUpdateItemLabel, false, false); });
  } else if (!version.empty()) {
    SetTrayUpdateAvailable(version);
  }
}

void VersionUpdate::FailVersionUpdate(const util::Error& err) {
  // Finishing first means the item is offered again before the error dialog is posted.
  FinishVersionUpdate(false);
  if (view_.showError) Post([this, text = err.Message()] { view_.showError(text); });
}

}  // namespace vantle::gui
