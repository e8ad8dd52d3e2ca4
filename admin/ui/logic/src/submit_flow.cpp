// Step 2 and the submit's life as the update dialog sees it.

#include "ui_logic/submit_flow.h"

#include <algorithm>
#include <cstring>

#include "common/text_cut.h"
#include "ui_logic/display_text.h"

namespace ui_logic {

const char kEmptyVersionText[] = "项目的版本号不能为空";
const char kNoServiceModuleText[] =
    "本地未发现'tovix.dll'"
    "模块，或者版本过老，项目发布时必须包含此核心模块，请下载更新到本地项目文件夹中!";
const char kBusySubmitText[] = "另一个项目更新窗口正在提交版本, 请等它完成后再提交。";

namespace {

// The one submitting flow of the process; touched on the GUI thread only.
SubmitFlow *g_submitting = nullptr;

}  // namespace

// Checks run in order, and the first failure sets box and returns without a job: empty version,
// bound file, name rules, missing md5s, then the service module. Only on success do job and a
// fresh result leave the function.
SubmitStart CheckSubmit(const SubmitForm &form, const SubmitLimits &limits) {
  SubmitStart out;
  auto job = std::make_unique<QZSubmitJob>();
  CopyCutChars(job->project, form.project);
  CopyCutChars(job->version, form.version);
  job->feature_list = form.feature_list;
  job->binded_file = form.bound_file;
  // The version is tested after CopyCutChars, so it is the stored field that must be non-empty.
  if (job->version[0] == '\0') {
    out.box = kEmptyVersionText;
    return out;
  }
  if (!form.bound_file.empty()) {
    switch (producer::ReadBoundFile(form.bound_file, limits.max_bound_bytes, job->bind_data)) {
      case producer::BoundRead::kTooLarge:
        out.box =
            "版本绑定文件过大，不可大于 " + std::to_string(limits.max_bound_bytes / 1024) + " KB";
        return out;
      case producer::BoundRead::kUnreadable:
        out.box = "版本绑定文件无法读取: " + DisplayText(form.bound_file);
        return out;
      case producer::BoundRead::kRead:
        break;
    }
  }
  std::vector<producer::FileHash> outcomes;
  // The times go with the job: the submit refuses a file rewritten since.
  job->modules = CollectModules(form.rows, &outcomes, &job->modified);
  const std::vector<std::string> refused = RuleBreakingNames(job->modules);
  if (!refused.empty()) {
    out.box = RefusedNamesText(refused);
    return out;
  }
  // Every module without an md5, missing or unreadable, blocks the submit. This must run before
  // the service check, where an empty md5 would match any history text at position 0.
  std::vector<std::string> without_md5;
  for (const QZModule &m : job->modules) {
    if (m.md5[0] == '\0') without_md5.emplace_back(m.module);
  }
  if (!without_md5.empty()) {
    out.box = NamesBoxText(
        std::to_string(without_md5.size()) + " 个模块的本地文件缺失或无法读取, 不能提交:",
        without_md5);
    return out;
  }
  // The service module is recognised by its md5 appearing in the service history text, not by its
  // name.
  const bool has_service = std::any_of(
      job->modules.begin(), job->modules.end(),
      [&](const QZModule &m) { return limits.hist_md5_service.find(m.md5) != std::string::npos; });
  if (!has_service) {
    out.box = kNoServiceModuleText;
    return out;
  }
  out.job = std::move(job);
  out.result = std::make_shared<SubmitResult>();
  return out;
}

// Works on its own copy of the project, which OnSubmitDone updates after a successful submit.
SubmitFlow::SubmitFlow(const QZProject &project) : project_(project) {}

// Unregisters on destruction, so Submitting never returns a destroyed flow.
SubmitFlow::~SubmitFlow() {
  if (g_submitting == this) g_submitting = nullptr;
}

SubmitFlow *SubmitFlow::Submitting() {
  return g_submitting;
}

// Only one flow in the process may submit at once, this one included while its submit runs. The
// version, features and bound file are kept pending and reach project_ only through OnSubmitDone.
SubmitStart SubmitFlow::Start(const SubmitForm &form, const SubmitLimits &limits) {
  if (g_submitting) {
    SubmitStart busy;
    busy.box = kBusySubmitText;
    return busy;
  }
  SubmitStart start = CheckSubmit(form, limits);
  if (!start.job) return start;
  pending_version_ = start.job->version;
  pending_features_ = start.job->feature_list;
  pending_bound_file_ = start.job->binded_file;
  result_ = start.result;
  g_submitting = this;
  return start;
}

// prg_pt -1 switches to pulsing and keeps the last range and position. Otherwise the range is
// never negative and the position is clamped: pt 150 with total 100 gives 100.
ProgressView SubmitFlow::OnProgress(const msgPrgPtNofity &progress) {
  progress_.label = progress.msg;
  if (progress.prg_pt == -1) {
    progress_.pulse = true;
    return progress_;
  }
  progress_.pulse = false;
  progress_.range = std::max(progress.prg_total, 0);
  progress_.position = std::clamp(progress.prg_pt, 0, progress_.range);
  return progress_;
}

// The global is released first, so another window can submit even after a failure. Success needs
// the result stored with code 0. The result is dropped either way, and the pending values are
// applied only on success.
bool SubmitFlow::OnSubmitDone() {
  if (g_submitting == this) g_submitting = nullptr;
  const bool ok = result_ && result_->stored.load() && result_->code.load() == 0;
  result_.reset();
  if (!ok) return false;
  not_submitted_ = false;
  progress_.pulse = false;
  progress_.position = progress_.range;
  CopyCutChars(project_.version, pending_version_);
  project_.feature_list = pending_features_;
  project_.binded_file = pending_bound_file_;
  return true;
}

}  // namespace ui_logic
