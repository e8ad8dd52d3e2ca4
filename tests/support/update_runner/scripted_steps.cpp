/*
 * Every step method goes through Answer, which picks its result: a hook set for the step wins,
 * then the scripted list, then the delegate, then DefaultResult. SetScript parses text into
 * per-step result lists and merges them under the mutex that also guards the hooks, the delegate,
 * the call counts and the call list. Each answer is counted and listed, and written as a line when
 * a record descriptor was given.
 */
#include "scripted_steps.h"

#include <unistd.h>

#include <charconv>
#include <cstring>

namespace update_runner {

int DefaultResult(int id) {
  using namespace live_update;
  switch (id) {
    case is_tovix_dll_old:
    case will_update_tovix_dll:
    case will_backup:
    case is_allow_terminate_host:
    case is_restart_parent:
    case chk_start_param_pm:
      return op_false;
    case combine_dl_list:
      return download_module;
    case download_module:
      return dl_finish;
    case wait_for_host_exit:
      return replace_tovix_dll;
    default:
      // Known steps not named above succeed; an id that is no step gives -1.
      return FindLiveUpdateStep(id) ? op_true : -1;
  }
}

namespace {

const LiveUpdateStep *StepNamed(const std::string &name) {
  for (const LiveUpdateStep &step : kLiveUpdateSteps) {
    if (name == step.name) return &step;
  }
  return nullptr;
}

bool ParseInt(const std::string &text, int *out) {
  const char *end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  // from_chars takes a leading minus but no plus or blanks, and trailing characters fail the
  // check, so "5x" is rejected.
  return !text.empty() && ec == std::errc() && ptr == end;
}

}  // namespace

bool ScriptedSteps::SetScript(const std::string &script, std::string *error) {
  std::map<int, std::vector<int>> parsed;
  size_t pos = 0;
  while (pos < script.size()) {
    // Runs of separators give empty entries, which are skipped: "a=1;;b=2" holds two entries.
    const size_t end = script.find_first_of("; \t\r\n", pos);
    const std::string entry = script.substr(pos, end == std::string::npos ? end : end - pos);
    pos = end == std::string::npos ? script.size() : end + 1;
    if (entry.empty()) continue;
    const size_t eq = entry.find('=');
    // An entry without '=' and one with an unknown name are both rejected.
    const LiveUpdateStep *step = eq == std::string::npos ? nullptr : StepNamed(entry.substr(0, eq));
    if (!step) {
      if (error) *error = "not a step entry: '" + entry + "'";
      return false;
    }
    std::vector<int> results;
    std::string values = entry.substr(eq + 1);
    size_t from = 0;
    for (;;) {
      const size_t comma = values.find(',', from);
      int value = 0;
      // An empty value fails ParseInt, so "rallback=60," is rejected.
      if (!ParseInt(values.substr(from, comma == std::string::npos ? comma : comma - from),
                    &value)) {
        if (error) *error = "bad results in '" + entry + "'";
        return false;
      }
      results.push_back(value);
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    // A step named twice in one script keeps its last list.
    parsed[step->id] = std::move(results);
  }
  // Parsing ends before anything is stored, so a faulty script changes nothing; steps the script
  // does not name keep their earlier lists.
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto &[id, results] : parsed) script_[id] = std::move(results);
  return true;
}

void ScriptedSteps::SetHook(int id, std::function<int(CBizLiveUpdater &)> hook) {
  std::lock_guard<std::mutex> hold(mutex_);
  hooks_[id] = std::move(hook);
}

void ScriptedSteps::SetDelegate(ILiveUpdateSteps *real) {
  std::lock_guard<std::mutex> hold(mutex_);
  delegate_ = real;
}

std::vector<int> ScriptedSteps::Calls() {
  std::lock_guard<std::mutex> hold(mutex_);
  return calls_;
}

int ScriptedSteps::Answer(int id, CBizLiveUpdater &m) {
  std::function<int(CBizLiveUpdater &)> hook;
  ILiveUpdateSteps *real = nullptr;
  int result = DefaultResult(id);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Every call is counted, delegated or hooked ones too; call is zero-based. With
    // "rallback=60,59", call 0 gets 60 and calls 1 and later get 59.
    const size_t call = counts_[id]++;
    if (auto it = script_.find(id); it != script_.end() && !it->second.empty()) {
      result = it->second[call < it->second.size() ? call : it->second.size() - 1];
    } else {
      real = delegate_;
    }
    // Copied so the hook can run after the lock is released.
    if (auto it = hooks_.find(id); it != hooks_.end()) hook = it->second;
    calls_.push_back(id);
  }
  // Outside the lock: a real step may wait long.
  if (hook) {
    // A hook replaces even a scripted result.
    result = hook(m);
  } else if (real) {
    const LiveUpdateStep *step = FindLiveUpdateStep(id);
    // The step table's member pointer is called on the delegate; an unknown id gives -1.
    result = step ? (real->*(step->op))(m) : -1;
  }
  if (record_fd_ >= 0) {
    const LiveUpdateStep *step = FindLiveUpdateStep(id);
    const std::string line =
        std::string(step ? step->name : "?") + " " + std::to_string(result) + "\n";
    // One write: a reader polling the file never sees half a line.
    if (write(record_fd_, line.data(), line.size()) < 0) {
      // The record is the test's: a step does not fail for it.
    }
  }
  return result;
}

// Each override forwards its own live_update id to Answer.
#define SCRIPTED_STEP(name)                     \
  int ScriptedSteps::name(CBizLiveUpdater &m) { \
    return Answer(live_update::name, m);        \
  }

SCRIPTED_STEP(chk_start_param_pm)
SCRIPTED_STEP(exc_post_msg)
SCRIPTED_STEP(is_tovix_dll_old)
SCRIPTED_STEP(get_last_tovix_dll)
SCRIPTED_STEP(will_update_tovix_dll)
SCRIPTED_STEP(wait_for_host_exit)
SCRIPTED_STEP(replace_tovix_dll)
SCRIPTED_STEP(is_restart_parent)
SCRIPTED_STEP(restart_parent)
SCRIPTED_STEP(combine_dl_list)
SCRIPTED_STEP(download_module)
SCRIPTED_STEP(wait_host_close)
SCRIPTED_STEP(is_allow_terminate_host)
SCRIPTED_STEP(teminate_host)
SCRIPTED_STEP(will_backup)
SCRIPTED_STEP(backup_local)
SCRIPTED_STEP(update_local)
SCRIPTED_STEP(rallback)
SCRIPTED_STEP(save_old_host_md5_xml)
SCRIPTED_STEP(save_new_host_md5_xml)

#undef SCRIPTED_STEP

}  // namespace update_runner
