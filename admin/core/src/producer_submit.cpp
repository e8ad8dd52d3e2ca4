// The version submit (event 9): the job's modules listed to the server, the
// modules it asks for sent in fragments or whole, then the version's own
// data; progress goes through the hub as msgPrgPtNofity records.
//
// Beyond the plain steps:
// - The job is checked before anything is sent (CheckModuleJob): a module
//   without a usable MD5, with a size the 32-bit fields cannot hold, or whose
//   file is missing, no regular file, or changed (its size or its time no
//   longer what they were when hashed) would publish bytes no host can check.
// - Module files are opened without blocking and read only as regular files:
//   a FIFO put in a module's place never holds the machine waiting.
// - Each fragment is one pread of exactly its range, so about one fragment is
//   held at a time and a file that shrank fails the read instead of raising a
//   signal; a module that cannot be opened fails the submit in both modes.
// - The server's frag_idx_in_srv is clamped so the first fragment lies in
//   [0, C]; the total T is counted from the clamped value.
// - A name the job lacks, in the server's list, fails the submit.
// - The entry operation returns the outcome: 0 after the success message,
//   else the server's code, QZE_BAD_RESPONSE for no usable answer, or the
//   local file's code.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "admin/event_hub.h"
#include "admin/version_job.h"
#include "common/text_cut.h"
#include "common/zlib_file.h"
#include "datamodel/db_manager.h"
#include "producer_impl.h"
#include "read_only_fd.h"
#include "tovix.h"

namespace producer {
namespace {

struct SubmitBlock {
  int result = 0;
  QZSubmitJob *job = nullptr;
  std::vector<QZModule> *modules = nullptr;
};

// Exactly [from, to) of the file into out; false on a short read or an error.
bool ReadRange(int fd, int64_t from, int64_t to, std::vector<char> &out) {
  out.resize(static_cast<size_t>(to - from));
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::pread(fd, out.data() + done, out.size() - done,
                                static_cast<off_t>(from + static_cast<int64_t>(done)));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

void Progress(int point, int total, const std::string &text) {
  msgPrgPtNofity record{};
  record.prg_pt = point;
  record.prg_total = total;
  record.msg = text;
  Hub().Post(EVT_SUBMIT_PROGRESS, &md::class_of<msgPrgPtNofity>(), &record);
}

// One request and its answer of class R with error code 0: QZE_OK, the
// answer's code, or QZE_BAD_RESPONSE when no answer of that class came.
template <class R, class Q>
int Exchange(CBizProducerMain::Impl &m, const char *command, const Q &request) {
  const char *url = m.config ? m.config->url_qz_api.c_str() : "";
  md::md_object answer = m.self->SendKvlRequest(command, url, &md::class_of<Q>(), &request);
  const md::md_object_guard release(&answer);
  if (!answer.obj || answer.cls != &md::class_of<R>()) return QZE_BAD_RESPONSE;
  return static_cast<const R *>(answer.obj)->err.code;
}

// The first fragment of a module: after the server's last one, clamped to
// [0, count]; 0 when the server holds none of it.
int FirstFragment(const qzPrjSubmitStartResp &start, const QZModule &module, int count) {
  for (const FragInSrv &fis : start.vec_fis) {
    if (std::string_view(fis.mod_md5) == module.md5) {
      return static_cast<int>(std::clamp<int64_t>(int64_t{fis.frag_idx_in_srv} + 1, 0, count));
    }
  }
  return 0;
}

bool HasFragEntry(const qzPrjSubmitStartResp &start, const QZModule &module) {
  return std::any_of(start.vec_fis.begin(), start.vec_fis.end(), [&](const FragInSrv &fis) {
    return std::string_view(fis.mod_md5) == module.md5;
  });
}

const QZModule *ModuleNamed(const std::vector<QZModule> &modules, const std::string &name) {
  for (const QZModule &module : modules) {
    if (name == module.module) return &module;
  }
  return nullptr;
}

// Steps 1-8; the result word: 0 or the failing code.
int RunSubmit(CBizProducerMain::Impl &m, const QZSubmitJob &job,
              const std::vector<QZModule> &modules) {
  // The job check comes before anything is sent.
  if (const auto fault = CheckModuleJob(modules, job.modified)) {
    Progress(-1, 0,
             FormatText("模块'%s'不能提交: %s", fault->module.c_str(), fault->reason.c_str()));
    return fault->code;
  }
  // 1. The start request.
  qzPrjSubmitStart start{};
  CopyCutChars(start.project, job.project);
  for (const QZModule &module : modules) {
    infoModule info{};
    CopyCutChars(info.module, module.module);
    CopyCutChars(info.path_local, module.path_local);
    CopyCutChars(info.path_from_ver_dir, module.path_from_ver_dir);
    CopyCutChars(info.md5, module.md5);
    info.file_size = module.file_size;
    start.vec_module.push_back(info);
  }
  // 2-3.
  Progress(-1, 0, "Step(X-1): 正在向服务器查询计算，需要更新的数据规模...");
  const char *url = m.config ? m.config->url_qz_api.c_str() : "";
  md::md_object answer =
      m.self->SendKvlRequest("qzPrjSubmitStart", url, &md::class_of<qzPrjSubmitStart>(), &start);
  const md::md_object_guard release(&answer);
  if (!answer.obj || answer.cls != &md::class_of<qzPrjSubmitStartResp>()) return QZE_BAD_RESPONSE;
  const auto &resp = *static_cast<const qzPrjSubmitStartResp *>(answer.obj);
  if (resp.err.code != QZE_OK) return resp.err.code;
  // 4. The total.
  std::vector<const QZModule *> uploads;
  int total = 1;
  for (const std::string &name : resp.vec_mod_upload) {
    const QZModule *module = ModuleNamed(modules, name);
    if (!module) {  // a name the job lacks: nothing of it could be sent
      Progress(-1, 0, FormatText("模块'%s'不能提交: 不是本次提交的模块", name.c_str()));
      return QZE_BAD_RESPONSE;
    }
    uploads.push_back(module);
    const int count = DBManager::FragmentCount(module->file_size);
    if (!resp.b_frag_queue_mode) {
      total += 1;
    } else {
      const int held = HasFragEntry(resp, *module) ? FirstFragment(resp, *module, count) - 1 : 0;
      total += count - held + 1;
    }
  }
  total += 1;
  // 5.
  Progress(1, total, FormatText("Step(%d-%d): 查询更新计算完成，总规模: %d", total, 1, total));
  int step = 2;
  if (!SleepWatchingStop(m, m.submit_pause_ms.load())) return QZE_COMMON_ERROR;
  // 6. The modules.
  for (const QZModule *module : uploads) {
    qzUploadModule upload{};
    CopyCutChars(upload.project, job.project);
    for (const infoModule &info : start.vec_module) {
      if (std::string_view(info.module) == module->module) {
        upload.mod_info = info;
        break;
      }
    }
    if (resp.b_frag_queue_mode) {
      const RegularFile file(module->path_local);
      if (!file.regular()) return QZE_FILE_READ_ERROR;
      const int count = DBManager::FragmentCount(module->file_size);
      qzUploadFrag frag{};
      CopyCutChars(frag.mod_md5, module->md5);
      for (int i = FirstFragment(resp, *module, count); i < count; ++i) {
        int32_t from = 0, to = 0;
        DBManager::FragmentRange(module->file_size, i, &from, &to);
        frag.frag_idx = i;
        frag.pos_from = from;
        frag.pos_to = to;
        if (!ReadRange(file.get(), from, to, frag.vec_data)) return QZE_FILE_READ_ERROR;
        Progress(step, total,
                 FormatText("Step(%d-%d): 上传模块'%s'的部分(%d-%d)...", total, step,
                            module->module, count, i + 1));
        ++step;
        if (const int code = Exchange<qzUploadFragResp>(m, "qzUploadFrag", frag)) return code;
      }
      upload.upd_mode = UM_MODE_FRAG_QUEUE;
    } else {
      upload.upd_mode = UM_MODE_FULL_FILE;
      if (!CEasyFile(module->path_local).ReadAll(upload.vec_data) ||
          upload.vec_data.size() != static_cast<size_t>(module->file_size)) {
        return QZE_FILE_READ_ERROR;
      }
    }
    Progress(
        step, total,
        FormatText("Step(%d-%d): 完成上传模块'%s'，在服务器冻结...", total, step, module->module));
    ++step;
    if (const int code = Exchange<qzUploadModuleResp>(m, "qzUploadModule", upload)) return code;
  }
  // 7-8. The version's own data.
  qzPrjSubmitEnd end{};
  CopyCutChars(end.project, job.project);
  CopyCutChars(end.version, job.version);
  end.feature_list = job.feature_list;
  end.binded_file = job.binded_file;
  end.vec_version_bind = job.bind_data;
  Progress(step, total,
           FormatText("Step(%d-%d): 冻结项目 - '%s', 版本 - '%s'...", total, step, end.project,
                      end.version));
  if (const int code = Exchange<qzPrjSubmitEndResp>(m, "qzPrjSubmitEnd", end)) return code;
  if (!m.self->SaveUserSettings()) return QZE_FILE_WRITE_ERROR;
  Progress(total, total,
           FormatText("项目 - '%s', 版本 - '%s' 提交成功!!", end.project, end.version));
  return QZE_OK;
}

}  // namespace

int OnPrjUpdateSubmit(CBizFABase *owner, intptr_t param) {
  CBizProducerMain::Impl &m = Machine(owner).State();
  auto *block = reinterpret_cast<SubmitBlock *>(param);
  if (!block || !block->job) {
    if (block) block->result = QZE_INVALID_PARAMTER;
    return op_false;
  }
  const std::vector<QZModule> &modules = block->modules ? *block->modules : block->job->modules;
  block->result = RunSubmit(m, *block->job, modules);
  return block->result == QZE_OK ? op_true : op_false;
}

}  // namespace producer

int CBizProducerMain::PrjUpdateSubmit(QZSubmitJob *job, std::vector<QZModule> *modules) {
  producer::SubmitBlock block;
  // Only the logged-in idle node takes the event; elsewhere nothing runs.
  block.result = QZE_NONE_SESSION;
  block.job = job;
  block.modules = modules;
  // The submit's thread waits its turn and then holds the instance lock for
  // the whole submit.
  plat::CsLock lock(MachineLock().Section());
  impl_->fa.PostEvent(producer::prj_update_submit, reinterpret_cast<intptr_t>(&block));
  return block.result;
}

void CBizProducerMain::SetSubmitPauseMs(int ms) {
  impl_->submit_pause_ms.store(ms);
}
