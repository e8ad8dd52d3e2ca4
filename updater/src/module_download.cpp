#include "updater/module_download.h"

#include <cstring>
#include <utility>

#include "common/easy_http.h"
#include "common/guid_md5_base64.h"
#include "common/md_object.h"
#include "common/paths.h"
#include "common/text_cut.h"
#include "datamodel/db_manager.h"

namespace updater {
namespace {

using live_update::DownloadItem;
using live_update::InstallEntry;

// Hash, not Check: Check refuses zero bytes, and an empty module is valid.
bool SameMd5(const std::vector<char> &bytes, const char *md5) {
  CEasyMD5 hasher;
  // An empty vector may hold no buffer at all, and Hash refuses null data.
  const char *data = bytes.empty() ? "" : bytes.data();
  const char *text = hasher.Hash(data, static_cast<int64_t>(bytes.size()));
  return text && md5 && std::strcmp(text, md5) == 0;
}

// One GET whose body may hold at most limit bytes (limit > 0).
bool GetBounded(CBizLiveUpdater &m, const char *url, size_t limit, std::vector<char> *body) {
  CEasyHttp http(m.Root());
  http.SetMaxBodySize(limit);
  return http.Get(url, *body);
}

// The bytes of fragment index (range [from, to)) from one envelope request;
// false, with the reason logged, on any failure.
bool FetchFragment(CBizLiveUpdater &m, const rscModule &module, int32_t from, int32_t to,
                   std::vector<char> *data) {
  qzDownloadFrag request{};
  request.mod_type = MOD_OF_CLIENT;
  request.mod_id = module.mod_id;
  request.pos_from = from;
  request.pos_to = to;
  md::md_object answer =
      m.PostXmlRequest("qzDownloadFrag", m.HostProgram().url_download_frag.c_str(),
                       &md::class_of<qzDownloadFrag>(), &request);
  md::md_object_guard release(&answer);
  if (!answer.cls || !answer.obj) return false;  // PostXmlRequest wrote the error record
  if (answer.cls != &md::class_of<qzDownloadFragResp>()) {
    LIVE_UPDATER_FAIL_AT(m);
    return false;
  }
  auto &resp = *static_cast<qzDownloadFragResp *>(answer.obj);
  if (resp.err.code != 0) {
    m.LogError("error in qzDownloadFragResp: {%d, %s}", resp.err.code, "");
    return false;
  }
  if (resp.frag_ret == FRAG_RET_HAS_DATA) {
    *data = std::move(resp.vec_data);
  } else if (resp.frag_ret == FRAG_RET_REDIRECT) {
    if (resp.url_redirect.empty()) {
      LIVE_UPDATER_FAIL_AT(m);
      return false;
    }
    if (!GetBounded(m, resp.url_redirect.c_str(), static_cast<size_t>(to - from), data)) {
      LIVE_UPDATER_FAIL_AT(m);
      return false;
    }
  } else {
    // Nothing to store: asking again at once would get the same answer.
    m.LogInfo("unknown frag_ret %d for fragment %d-%d of '%s'", static_cast<int>(resp.frag_ret),
              from, to, module.module);
    LIVE_UPDATER_FAIL_AT(m);
    return false;
  }
  if (data->size() != static_cast<size_t>(to - from)) {
    m.LogInfo("fragment %d-%d of '%s' came with %zu bytes", from, to, module.module, data->size());
    LIVE_UPDATER_FAIL_AT(m);
    return false;
  }
  return true;
}

// Appends M's install entry and puts its rollback entry (no bytes) in front.
void AddEntries(CBizLiveUpdater &m, const DownloadItem &item, std::vector<char> bytes) {
  InstallEntry entry;
  entry.module = *item.module;
  entry.target = CombinePath(m.HostProgram().dir_host_bin, item.module->path_in_target);
  entry.kind = item.origin == live_update::kFromUpdatedModules ? live_update::kInsReplacedFile
                                                               : live_update::kInsNewFile;
  InstallEntry rollback;
  rollback.module = entry.module;
  rollback.target = entry.target;
  rollback.kind = entry.kind;
  entry.data = std::move(bytes);
  m.InstallList().push_back(std::move(entry));
  m.RollbackList().push_front(std::move(rollback));
}

}  // namespace

int CombineDlList(CBizLiveUpdater &m) {
  std::deque<DownloadItem> &queue = m.DownloadQueue();
  queue.clear();
  for (const rscModule *module : m.NewModules()) {
    queue.push_back({module, live_update::kFromNewModules});
  }
  for (const rscModule *module : m.UpdatedModules()) {
    queue.push_back({module, live_update::kFromUpdatedModules});
  }
  m.NewModules().clear();
  m.UpdatedModules().clear();
  return live_update::download_module;
}

bool DownloadFrag(CBizLiveUpdater &m, const rscModule &module, std::vector<char> *out) {
  DBManager *db = m.Database();
  if (!db || !out) {
    LIVE_UPDATER_FAIL_AT(m);
    return false;
  }
  if (module.file_size == 0) {
    // No fragment to ask for: the bytes are empty.
    out->clear();
    return true;
  }
  for (int index = db->GetNextFragIndex(module.md5, module.file_size); index != -1;
       index = db->GetNextFragIndex(module.md5, module.file_size)) {
    int32_t from = 0;
    int32_t to = 0;
    if (!DBManager::FragmentRange(module.file_size, index, &from, &to)) {
      LIVE_UPDATER_FAIL_AT(m);
      return false;
    }
    tb_module_frag frag{};
    if (!FetchFragment(m, module, from, to, &frag.vec_data)) return false;
    CopyCut(frag.mod_md5, module.md5);
    frag.frag_idx = index;
    if (!db->AddModuleFrag(&frag)) {
      LIVE_UPDATER_FAIL_AT(m);
      return false;
    }
  }
  // The joined bytes come back from the join itself, not read back from the
  // row it saved.
  if (!db->CombineModuleFrags(module.module, module.md5, module.mod_id, out)) {
    LIVE_UPDATER_FAIL_AT(m);
    return false;
  }
  return true;
}

int DownloadModule(CBizLiveUpdater &m) {
  std::deque<DownloadItem> &queue = m.DownloadQueue();
  if (queue.empty()) {
    m.LogInfo("ins size = %d", static_cast<int>(m.InstallList().size()));
    return live_update::dl_finish;
  }
  DBManager *db = m.Database();
  if (!db) {
    // No retry can bring the database back.
    LIVE_UPDATER_FAIL_AT(m);
    return live_update::dl_error;
  }
  const DownloadItem item = queue.front();
  const rscModule &module = *item.module;
  const int left = static_cast<int>(queue.size());
  constexpr int kPlace = 1;

  tb_module_bin cached{};
  if (db->GetModuleBin(module.md5, &cached)) {
    if (SameMd5(cached.vec_data, module.md5)) {
      m.LogInfo("%d-%d file '%s' already exist in local, don't need to download", left, kPlace,
                module.module);
      AddEntries(m, item, std::move(cached.vec_data));
      queue.pop_front();
      return live_update::dl_ok;
    }
    db->DeleteModuleBin(module.md5);
  }

  std::vector<char> bytes;
  bool got = false;
  if (m.Project().download_mode == DL_FRAG_QUEUE) {
    m.LogInfo("%d-%d try to download remote file '%s' by DL_FRAG_QUEUE mode", left, kPlace,
              module.module);
    got = DownloadFrag(m, module, &bytes);
    if (!got) m.LogInfo("%d-%d fail to get file '%s'", left, kPlace, module.module);
  } else {
    m.LogInfo("%d-%d try to download remote file '%s' in url '%s'", left, kPlace, module.module,
              module.url_module.c_str());
    got = module.file_size == 0 ||
          GetBounded(m, module.url_module.c_str(), static_cast<size_t>(module.file_size), &bytes);
    if (!got) {
      m.LogInfo("%d-%d fail to get file '%s' in url '%s'", left, kPlace, module.module,
                module.url_module.c_str());
    }
  }
  if (!got) return live_update::dl_fail;

  m.LogInfo("%d-%d get file '%s' success", left, kPlace, module.module);
  // Joined fragments were checked against the same MD5 by the join, which
  // fails on a mismatch: a second hash of the whole module would find nothing.
  const bool checked = m.Project().download_mode == DL_FRAG_QUEUE && module.file_size != 0;
  if (!checked && !SameMd5(bytes, module.md5)) {
    m.LogInfo("%d-%d file '%s' crash in internet transferring, the md5 is not equal", left, kPlace,
              module.module);
    return live_update::dl_fail;
  }
  // Joining the fragments saved the row already; an empty module had none.
  if (m.Project().download_mode != DL_FRAG_QUEUE || module.file_size == 0) {
    tb_module_bin bin{};
    CopyCut(bin.md5, module.md5);
    bin.mod_id = module.mod_id;
    CopyCut(bin.module, module.module);
    // Lent to the row and taken back: no copy of the whole file.
    bin.vec_data = std::move(bytes);
    // The cache only saves a later download: the module itself is here.
    if (!db->SaveModuleBin(&bin)) LIVE_UPDATER_FAIL_AT(m);
    bytes = std::move(bin.vec_data);
  }
  AddEntries(m, item, std::move(bytes));
  queue.pop_front();
  return live_update::dl_ok;
}

}  // namespace updater
