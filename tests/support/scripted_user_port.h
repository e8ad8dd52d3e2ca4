// ScriptedUserPort: the user port of tests and the display-free driver. It
// answers from a script and records every call.
//
// Script: AskLogin takes the next answer queued with QueueLogin (an empty
// queue answers kCancel); AskNewVersion and AskUpdateReady give the fixed
// answers set with SetNewVersionAnswer / SetUpdateReadyAnswer (0, accept or
// OK, until set). AskCreateProject and AskSelectProject take the next answer
// queued with QueueCreateProject / QueueSelectProject (an empty queue
// cancels); ShowMessage the next queued with QueueMessageAnswer (an empty
// queue presses OK).
//
// Records: each call is counted on arrival; AskLogin keeps a copy of the saved
// list it was given, AskNewVersion the notice's version text, and the project
// questions, the opened projects and the messages are kept as copies.
//
// Latch: while CloseLatch is in force, every call is recorded and then blocks
// until OpenLatch, so a test can show what happens "while the port waits".
// WaitForCalls(n) returns once n calls in all have arrived (blocked ones
// included). The answer is taken from the script when the call is let through,
// so a test may still change the script while a call waits. The destructor
// opens the latch, but a test joins its calling threads before the port goes.
//
// Every member is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admin/user_port.h"
#include "tovix.h"

namespace testsupport {

class ScriptedUserPort : public IAdminUserPort {
 public:
  ScriptedUserPort() = default;
  ~ScriptedUserPort() override { OpenLatch(); }
  ScriptedUserPort(const ScriptedUserPort &) = delete;
  ScriptedUserPort &operator=(const ScriptedUserPort &) = delete;

  // --- the script
  void QueueLogin(LoginAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    logins_.push_back(std::move(answer));
  }
  void SetNewVersionAnswer(int answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    new_version_answer_ = answer;
  }
  void SetUpdateReadyAnswer(int answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    update_ready_answer_ = answer;
  }

  void QueueCreateProject(std::optional<qzCreateProject> answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    creates_.push_back(answer);
  }
  void QueueSelectProject(std::optional<std::string> answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    selects_.push_back(std::move(answer));
  }
  void QueueMessageAnswer(PortAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    message_answers_.push_back(answer);
  }

  // --- the latch
  void CloseLatch() {
    std::lock_guard<std::mutex> lock(mutex_);
    latched_ = true;
  }
  void OpenLatch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      latched_ = false;
    }
    changed_.notify_all();
  }
  // True once count calls in all have arrived; false when limit passed first.
  bool WaitForCalls(int count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return calls_ >= count; });
  }

  // --- the records (copies)
  int calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  int login_calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(saved_lists_.size());
  }
  std::vector<QZLoginList> saved_lists() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return saved_lists_;
  }
  int new_version_calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(notice_versions_.size());
  }
  std::vector<std::string> notice_versions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return notice_versions_;
  }
  int update_ready_calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return update_ready_calls_;
  }

  struct SelectAsk {
    std::vector<std::string> projects;
    std::string cur_project;
  };
  struct Message {
    std::string text;
    std::string caption;
    PortButtons buttons = PortButtons::kOk;
  };
  std::vector<qzCreateProject> create_asks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return create_asks_;
  }
  std::vector<SelectAsk> select_asks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return select_asks_;
  }
  std::vector<QZProject> opened_projects() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
  }
  std::vector<Message> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

  // --- the port
  LoginAnswer AskLogin(const QZLoginList &saved) override {
    std::unique_lock<std::mutex> lock(mutex_);
    saved_lists_.push_back(saved);
    ArriveAndPass(lock);
    if (logins_.empty()) return LoginAnswer{};
    LoginAnswer answer = std::move(logins_.front());
    logins_.pop_front();
    return answer;
  }
  int AskNewVersion(const tvx_new_version &notice) override {
    std::unique_lock<std::mutex> lock(mutex_);
    notice_versions_.emplace_back(notice.version, strnlen(notice.version, sizeof notice.version));
    ArriveAndPass(lock);
    return new_version_answer_;
  }
  int AskUpdateReady() override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++update_ready_calls_;
    ArriveAndPass(lock);
    return update_ready_answer_;
  }
  std::optional<qzCreateProject> AskCreateProject(const qzCreateProject &entries) override {
    std::unique_lock<std::mutex> lock(mutex_);
    create_asks_.push_back(entries);
    ArriveAndPass(lock);
    return Next(creates_, std::optional<qzCreateProject>{});
  }
  std::optional<std::string> AskSelectProject(const std::vector<std::string> &projects,
                                              const std::string &cur_project) override {
    std::unique_lock<std::mutex> lock(mutex_);
    select_asks_.push_back({projects, cur_project});
    ArriveAndPass(lock);
    return Next(selects_, std::optional<std::string>{});
  }
  void OpenProjectUpdate(const QZProject &project) override {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.push_back(project);
    ArriveAndPass(lock);
  }
  PortAnswer ShowMessage(const std::string &text, const std::string &caption,
                         PortButtons buttons) override {
    std::unique_lock<std::mutex> lock(mutex_);
    messages_.push_back({text, caption, buttons});
    ArriveAndPass(lock);
    return Next(message_answers_, PortAnswer::kOk);
  }

 private:
  // The queue's next answer, or empty_answer when none is queued.
  template <class T>
  static T Next(std::deque<T> &queue, T empty_answer) {
    if (queue.empty()) return empty_answer;
    T answer = std::move(queue.front());
    queue.pop_front();
    return answer;
  }

  // Counts the call, then waits while the latch is closed.
  void ArriveAndPass(std::unique_lock<std::mutex> &lock) {
    ++calls_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !latched_; });
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<LoginAnswer> logins_;
  int new_version_answer_ = 0;
  int update_ready_answer_ = 0;
  bool latched_ = false;
  int calls_ = 0;
  std::vector<QZLoginList> saved_lists_;
  std::vector<std::string> notice_versions_;
  int update_ready_calls_ = 0;
  std::deque<std::optional<qzCreateProject>> creates_;
  std::deque<std::optional<std::string>> selects_;
  std::deque<PortAnswer> message_answers_;
  std::vector<qzCreateProject> create_asks_;
  std::vector<SelectAsk> select_asks_;
  std::vector<QZProject> opened_;
  std::vector<Message> messages_;
};

}  // namespace testsupport
