#include "cmd/macOS-uninstall/uninstall_flow.h"

#include <algorithm>

#include <fmt/format.h>

#include "cmd/macOS-uninstall/privileged_run.h"
#include "platform/paths.h"
#include "util/go.h"

namespace vantle::uninstall::ui {

namespace {

constexpr const char* kAppTitle = "Uninstall VantleAgent";
constexpr const char* kErrorTitle = "Uninstall Error";

}  // namespace

Flow::Flow(Options options) : options_(std::move(options)) {}

Flow::~Flow() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    draining_ = true;
    jobs_.clear();
  }
  tasks_.Wait();
}

std::string Flow::CardSubtitle() {
  return fmt::format("This utility removes {} and {} and boots out the system service.",
                     platform::GuiProgram(), platform::DaemonProgram());
}

std::string Flow::ConfirmText() {
  return fmt::format("This will stop the daemon, remove {} and {}, and boot out the launch "
                     "daemon. Continue?",
                     platform::GuiProgram(), platform::DaemonProgram());
}

void Flow::Start() {
  Window& w = Open(Kind::Main, kAppTitle, 760, 360, true);
  w.confirm = {"I understand this will remove VantleAgent from this computer.", false, true};
  w.cleanup = {"Also remove local data and logs.", true, true};
  w.quit = {"Quit", true};
  w.uninstall = {"Uninstall", false};
  mainId_ = w.id;
}

Window& Flow::Open(Kind kind, std::string title, int width, int height, bool master) {
  auto w = std::make_unique<Window>();
  w->id = nextId_++;
  w->kind = kind;
  w->title = std::move(title);
  w->width = width;
  w->height = height;
  w->master = master;
  windows_.push_back(std::move(w));
  Changed();
  return *windows_.back();
}

Window* Flow::Find(int id) {
  for (auto& w : windows_) {
    if (w->id == id) return w.get();
  }
  return nullptr;
}

Window* Flow::FindByTitle(const std::string& title) {
  for (auto& w : windows_) {
    if (w->title == title) return w.get();
  }
  return nullptr;
}

void Flow::End() {
  ended_ = true;
  Changed();
}

void Flow::Close(int id, bool endIfMaster) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](auto& w) { return w->id == id; });
  if (it == windows_.end()) return;
  const bool master = (*it)->master;
  windows_.erase(it);
  std::erase_if(confirmActions_, [&](auto& a) { return a.first == id; });
  Changed();
  if (master && endIfMaster) End();
}

void Flow::ShowMessage(const std::string& title, const std::string& text) {
  Window& w = Open(Kind::Message, title, 520, 220, true);
  w.titleText = title;
  w.titleSize = 22;
  w.message = text;
  w.close = {"Close", true};
}

void Flow::ShowConfirm(const std::string& title, const std::string& text,
                       std::function<void()> onYes) {
  Window& w = Open(Kind::Confirm, title, 520, 170, false);
  w.titleText = title;
  w.message = text;
  confirmActions_.emplace_back(w.id, std::move(onYes));
}

void Flow::ShowSelfRemoveConfirm(int progressId) {
  Window& w = Open(Kind::SelfRemove, "Remove Uninstaller", 520, 180, true);
  w.titleText = "Remove Uninstaller";
  w.message = "Do you also want to remove the Uninstall VantleAgent app?";
  Close(progressId);
}

int Flow::NewCleanupWindow() {
  Window& w = Open(Kind::Progress, kAppTitle, 680, 280, false);
  w.titleText = "Current Status";
  w.message = "The uninstall process is running.";
  w.status = "Preparing...";
  w.spinner = true;
  w.result = "Waiting for uninstall to start.";
  w.review = {"I reviewed the result.", false, true};
  w.close = {"Close", false};
  return w.id;
}

void Flow::SetStatus(int progressId, const std::string& text) {
  Window* w = Find(progressId);
  if (!w) return;
  w->status = text;
  w->result = text;
  Changed();
}

void Flow::Finish(int progressId, const std::string& text, bool failed) {
  Window* w = Find(progressId);
  if (!w) return;
  w->spinner = false;
  // A failure must not read as completion.
  w->status = failed ? "Failed" : "Completed";
  w->result = text;
  w->review = {w->review.label, false, true};
  w->close.enabled = false;
  w->succeeded = !failed;
  Changed();
}

void Flow::SetRunningState(bool running) {
  Window* m = Find(mainId_);
  if (m) {
    m->uninstall.enabled = !running;
    m->quit.enabled = !running;
    m->confirm.enabled = !running;
    m->cleanup.enabled = !running;
  }
  if (Window* p = Find(currentProgress_); p && !running) p->spinner = false;
  Changed();
}

void Flow::Handle(int windowId, Control control) {
  Window* w = Find(windowId);
  if (!w) return;
  // The drawing sends no input to a disabled control; the handlers do as the control
  // says.
  switch (w->kind) {
    case Kind::Main:
      if (control == Control::ConfirmCheck) {
        w->confirm.on = !w->confirm.on;
        w->uninstall.enabled = w->confirm.on;
      } else if (control == Control::CleanupCheck) {
        w->cleanup.on = !w->cleanup.on;
      } else if (control == Control::Quit) {
        End();
      } else if (control == Control::Uninstall) {
        if (!w->confirm.on) {
          ShowMessage("Confirmation Required", "Please confirm that you want to uninstall VantleAgent.");
        } else {
          ShowConfirm("Confirm Uninstall", ConfirmText(), [this] {
            util::Go(nullptr, tasks_, "", [this] { RunUninstall(); });
          });
        }
      }
      break;
    case Kind::Message:
      if (control == Control::Close) Close(windowId);
      break;
    case Kind::Confirm:
      if (control == Control::No) {
        Close(windowId);
      } else if (control == Control::Yes) {
        std::function<void()> onYes;
        for (auto& [id, action] : confirmActions_) {
          if (id == windowId) onYes = action;
        }
        Close(windowId);
        if (onYes) onYes();
      }
      break;
    case Kind::Progress:
      if (control == Control::ReviewCheck) {
        w->review.on = !w->review.on;
        w->close.enabled = w->review.on;
      } else if (control == Control::Close) {
        // Self-removal only after a run that succeeded; after a failure the main
        // window comes back for another try.
        if (w->succeeded) {
          ShowSelfRemoveConfirm(windowId);
        } else {
          Close(windowId);
          if (Window* m = Find(mainId_)) m->visible = true;
        }
      }
      break;
    case Kind::SelfRemove:
      if (control == Control::No) {
        Close(windowId);
      } else if (control == Control::Yes && !w->answered) {
        w->answered = true;
        const std::string self = selfPath_;
        const std::string program = options_.commandProgram;
        util::Go(nullptr, tasks_, "", [this, windowId, self, program] {
          auto st = StartSelfRemoval(self, program);
          const bool refused = !st.ok() && st.error().Message() == kNotInstalledText;
          const std::string text = st.ok() ? std::string() : st.error().Message();
          Post([this, windowId, refused, text] {
            if (refused) {
              ShowMessage(kErrorTitle, text);
              Close(windowId, false);
            } else {
              Close(windowId);
            }
          });
        });
      }
      break;
  }
  Changed();
}

void Flow::CloseRequest(int windowId) {
  Window* w = Find(windowId);
  if (!w) return;
  switch (w->kind) {
    case Kind::Main:  // as Quit
      End();
      break;
    case Kind::Progress:
      // Offers nothing; a hidden main window comes back so the program never lingers
      // without a window.
      Close(windowId);
      if (Window* m = Find(mainId_)) m->visible = true;
      break;
    default:
      Close(windowId);
      break;
  }
}

void Flow::SetWake(std::function<void()> wake) {
  std::lock_guard<std::mutex> lk(mu_);
  wake_ = std::move(wake);
}

void Flow::Post(std::function<void()> job) {
  std::lock_guard<std::mutex> lk(mu_);
  if (draining_) return;
  jobs_.push_back(std::move(job));
  // Woken under the lock, so once SetWake({}) returned no wake is under way: the UI
  // thread may then tear down what the wake calls into.
  if (wake_) wake_();
}

void Flow::PostAndWait(std::function<void()> job) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  Post([job = std::move(job), done] {
    job();
    std::lock_guard<std::mutex> lk(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(done->mu);
  // The UI thread may end first: then the job never runs.
  while (!done->done) {
    if (done->cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return done->done; })) break;
    std::lock_guard<std::mutex> q(mu_);
    if (draining_) return;
  }
}

bool Flow::RunJobs() {
  bool ran = false;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (jobs_.empty()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    ran = true;
  }
  if (ran) Changed();
  return ran;
}

void Flow::RunUninstall() {
  auto exe = ExecutablePath();
  if (!exe) {
    Post([this, text = exe.error().Message()] { ShowMessage(kErrorTitle, text); });
    return;
  }
  RunFiles files = PrepareRunFiles();

  int progress = 0;
  PostAndWait([&] {
    selfPath_ = *exe;
    currentProgress_ = NewCleanupWindow();
    progress = currentProgress_;
    SetStatus(progress, std::string(kPreparingStatus));
  });
  if (progress == 0) {
    RemoveRunFiles(files);
    return;
  }

  bool removeData = false;
  PostAndWait([&] {
    if (Window* m = Find(mainId_)) {
      removeData = m->cleanup.on;
      m->visible = false;
    }
    SetRunningState(true);
  });

  if (auto st = WriteUninstallScript(files, removeData); !st) {
    const std::string text = st.error().Message();
    Post([this, progress, text] {
      SetStatus(progress, "Uninstall failed");
      Finish(progress, text, true);
      if (Window* m = Find(mainId_)) m->visible = true;
      SetRunningState(false);
    });
    Post([this, text] { ShowMessage(kErrorTitle, text); });
    RemoveRunFiles(files);
    return;
  }

  RunOutcome out = RunAndPoll(PrivilegedCommand(files.scriptPath, options_.commandProgram),
                              files.statusPath, [this, progress](const std::string& text) {
                                Post([this, progress, text] { SetStatus(progress, text); });
                              });
  Post([this, progress, out] {
    Finish(progress, out.text, out.failed);
    SetRunningState(false);
  });
  RemoveRunFiles(files);
}

}  // namespace vantle::uninstall::ui
