// The uninstaller's windows and their flow, as a model without drawing: which windows
// are open, their titles, texts, check boxes and enabled states, and what each click
// or close request does. The drawing reads this model each frame and turns input into
// Handle and CloseRequest calls.
//
// Threads: the UI thread owns the model. It calls Start, Handle, CloseRequest and
// RunJobs and reads the windows. The uninstall run and the self-removal each run on a
// task of their own and change the model only through Post (queued for the UI thread)
// and PostAndWait (queued, then waits until the UI thread ran it); both wake the UI
// thread through the wake function. Posted jobs run in the order posted.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/wait_group.h"

namespace vantle::uninstall::ui {

enum class Kind { Main, Message, Confirm, Progress, SelfRemove };

// The controls a person can use.
enum class Control {
  ConfirmCheck,  // main: "I understand ..."
  CleanupCheck,  // main: "Also remove local data and logs."
  Quit,
  Uninstall,
  Yes,
  No,
  Close,        // message window's Close, progress window's Close
  ReviewCheck,  // progress: "I reviewed the result."
};

struct Toggle {
  std::string label;
  bool on = false;
  bool enabled = true;
};

struct Button {
  std::string label;
  bool enabled = true;
};

struct Window {
  int id = 0;
  Kind kind = Kind::Main;
  std::string title;
  int width = 0;
  int height = 0;
  bool master = false;  // closing it ends the program
  bool visible = true;

  // Dialog layout: message, confirmation, self-removal offer.
  std::string titleText;
  int titleSize = 20;
  std::string message;

  // Main window.
  Toggle confirm;
  Toggle cleanup;
  Button quit;
  Button uninstall;

  // Progress window.
  std::string status;
  bool spinner = false;  // running and shown
  std::string result;    // the word-wrapped message under the status
  Toggle review;
  Button close;
  bool succeeded = false;

  bool answered = false;  // the self-removal offer's Yes was pressed
};

struct Options {
  // The program run as "PROGRAM SCRIPT" in place of the privileged command (the test
  // program's choice; the installed program leaves it empty).
  std::string commandProgram;
};

class Flow {
 public:
  explicit Flow(Options options = {});
  // Waits for the background tasks to end.
  ~Flow();
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  // UI thread only.
  void Start();  // opens the main window
  void Handle(int windowId, Control control);
  void CloseRequest(int windowId);  // the window's own close control
  // Runs the posted jobs; true when any ran.
  bool RunJobs();
  bool Ended() const { return ended_; }
  // The open windows, in the order opened.
  const std::vector<std::unique_ptr<Window>>& Windows() const { return windows_; }
  Window* Find(int id);
  Window* FindByTitle(const std::string& title);
  // Changes with every change of the model.
  std::uint64_t Version() const { return version_; }

  // Any thread. `wake` runs on the posting thread and must not call into the flow;
  // after SetWake({}) returns it is never called again.
  void SetWake(std::function<void()> wake);
  void Post(std::function<void()> job);
  void PostAndWait(std::function<void()> job);

  // Texts with this host's paths.
  static std::string CardSubtitle();
  static std::string ConfirmText();

 private:
  Window& Open(Kind kind, std::string title, int width, int height, bool master);
  void Close(int id, bool endIfMaster = true);
  void End();
  void ShowMessage(const std::string& title, const std::string& text);
  void ShowConfirm(const std::string& title, const std::string& text, std::function<void()> onYes);
  void ShowSelfRemoveConfirm(int progressId);
  int NewCleanupWindow();
  void SetStatus(int progressId, const std::string& text);
  void Finish(int progressId, const std::string& text, bool failed);
  void SetRunningState(bool running);
  void RunUninstall();  // the background run
  void Changed() { ++version_; }

  Options options_;
  std::vector<std::unique_ptr<Window>> windows_;
  int nextId_ = 1;
  int mainId_ = 0;
  int currentProgress_ = 0;  // the slot: the latest run's progress window
  std::string selfPath_;
  bool ended_ = false;
  std::uint64_t version_ = 0;
  std::vector<std::pair<int, std::function<void()>>> confirmActions_;

  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  std::function<void()> wake_;
  bool draining_ = false;  // the UI thread is gone: run jobs nowhere
  util::WaitGroup tasks_;
};

}  // namespace vantle::uninstall::ui
