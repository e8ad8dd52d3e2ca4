// The project update dialog's state without a window: the project copy and
// whether the list holds changes the server has not seen, step 2's checks in
// order (each a box text, no job), the progress bar's view of the machine's
// progress events, and which dialog a running submit belongs to.
//
// Everything here runs on the GUI thread, except that the worker stores the
// submit's word into the shared SubmitResult.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "admin/producer_main.h"
#include "md_packages/qz_admin.h"
#include "ui_logic/module_rows.h"

namespace ui_logic {

// Step 2's input as the dialog reads it.
struct SubmitForm {
  std::string project;
  std::string version;
  std::string feature_list;
  std::string bound_file;  // "" for none
  std::vector<ModuleRow> rows;
};

// What step 2 needs from the machine (copies taken under its data lock).
struct SubmitLimits {
  long long max_bound_bytes = 0;  // max_fsize_bind_ver
  std::string hist_md5_service;   // hist_md5_tovix_dll
};

// The word the worker stores before it posts the submit's end.
struct SubmitResult {
  std::atomic<bool> stored{false};
  std::atomic<int> code{-1};  // PrjUpdateSubmit's result: 0 is success
  void Store(int result) {
    code.store(result);
    stored.store(true);
  }
};

// Step 2's outcome: a job for the worker, or the box to show.
struct SubmitStart {
  std::unique_ptr<QZSubmitJob> job;      // null when a check failed or another submit runs
  std::shared_ptr<SubmitResult> result;  // for the worker, with the job
  std::string box;
};

// The bar as the dialog shows it after a progress event.
struct ProgressView {
  bool pulse = false;  // position -1: an activity pulse, the range kept
  int range = 0;
  int position = 0;  // within 0..range
  std::string label;
};

// The box texts of step 2's checks, as the dialog shows them.
extern const char kEmptyVersionText[];
extern const char kNoServiceModuleText[];
extern const char kBusySubmitText[];

// Step 2's checks in order, without the busy test: an empty version; the
// bound file (read whole: larger than the limit, or not readable as one
// regular file of stable size, gives its box); every row again under the
// module-name rule; rows without an MD5 (missing or unreadable files); at
// least one module whose MD5 is in the service-library list. Texts are cut
// for the job's fields on a character (project 63, version 31 bytes).
SubmitStart CheckSubmit(const SubmitForm &form, const SubmitLimits &limits);

class SubmitFlow {
 public:
  explicit SubmitFlow(const QZProject &project);
  ~SubmitFlow();
  SubmitFlow(const SubmitFlow &) = delete;
  SubmitFlow &operator=(const SubmitFlow &) = delete;

  // The dialog's copy of the project (step 3 runs over it).
  QZProject &Project() { return project_; }
  const QZProject &Project() const { return project_; }

  // Rows were added or deleted since the dialog opened or the last success.
  bool NotSubmitted() const { return not_submitted_; }
  void MarkChanged() { not_submitted_ = true; }

  // Step 2: while any dialog's submit runs, the busy box and no job; else
  // CheckSubmit, and with a job this flow becomes the submitting one.
  SubmitStart Start(const SubmitForm &form, const SubmitLimits &limits);

  // The flow whose submit runs (null when none): events 11, 34 and 12 are
  // its; every dialog is disabled between 11 and 12.
  static SubmitFlow *Submitting();
  bool IsSubmitting() const { return Submitting() == this; }

  // Event 34 for this flow: an int range taken unless the position is -1
  // (then a pulse), the position clamped to the range, the label the message.
  ProgressView OnProgress(const msgPrgPtNofity &progress);
  const ProgressView &Progress() const { return progress_; }

  // Event 12 for this flow, from the stored word: success clears
  // not_submitted, shows the bar's end and gives the copy the job's version,
  // feature text and bound file; failure keeps everything as it stood.
  // Clears the submitting flow. True on success.
  bool OnSubmitDone();

 private:
  QZProject project_;
  bool not_submitted_ = false;
  ProgressView progress_;
  // What the copy takes when the running submit succeeds.
  std::string pending_version_;
  std::string pending_features_;
  std::string pending_bound_file_;
  std::shared_ptr<SubmitResult> result_;
};

}  // namespace ui_logic
