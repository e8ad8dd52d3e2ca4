/*
 * Runs a producer's project submit. Start checks the module list against the project's module rows
 * and stored files and opens a pending submit for the account. UploadFrag and UploadModule bring
 * the bytes in, as fragment rows or as a whole file, and End replaces the project's module rows
 * and its version. Pending submits live only in memory, keyed by the token's account, so
 * UploadFrag, UploadModule and End each need an earlier Start by that account. Stored modules are
 * files in the folder beside the SQLite file, named by MD5, each with a tb_md5_2_file row;
 * fragments wait in tb_module_frag_srv until their module is stored.
 */
#include "devserver_submit.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/easy_sqlite.h"
#include "common/guid_md5_base64.h"
#include "common/text_cut.h"
#include "common/zlib_file.h"
#include "datamodel/db_manager.h"
#include "devserver_store.h"
#include "tovix.h"

namespace devserver {
namespace {

constexpr char kFrags[] = "tb_module_frag_srv";
constexpr char kFiles[] = "tb_md5_2_file";
// Sink rows are filed under this name in the MD5 column. IsMd5Text never accepts it, so no
// submitted module can match them.
constexpr char kSinkName[] = "sink";

// Exactly 32 characters of 0-9 and A-F. Lower-case letters are refused, so an MD5 has one spelling
// in the tables and in the file names.
bool IsMd5Text(const char *md5) {
  size_t n = 0;
  for (; md5[n]; ++n) {
    if (!((md5[n] >= '0' && md5[n] <= '9') || (md5[n] >= 'A' && md5[n] <= 'F'))) return false;
  }
  return n == 32;
}

// A relative path that stays inside the version's folder.
bool IsConfinedPath(std::string_view path) {
  // The empty path and a leading separator of either kind are refused before the loop.
  if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
  size_t begin = 0;
  // The path is split at both slash kinds, and any segment that is exactly ".." refuses it:
  // "a/../b" and "..\\x" fail, while "a/..b" and "a//b" pass. begin runs up to size so the last
  // segment is checked too; after it begin is size + 1 and the loop stops.
  while (begin <= path.size()) {
    size_t end = path.find_first_of("/\\", begin);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(begin, end - begin) == "..") return false;
    begin = end + 1;
  }
  return true;
}

// Start's refusals drop everything already put in the answer.
qzPrjSubmitStartResp Refused(const qzErr &err) {
  qzPrjSubmitStartResp resp{};
  resp.err = err;
  return resp;
}

qzErr NoSession() {
  return Failure(QZE_NONE_SESSION, "QZE_NONE_SESSION", "not logged in");
}
qzErr DatabaseError() {
  return Failure(QZE_DATABASE_ERROR, "QZE_DATABASE_ERROR", "the store cannot be read or written");
}
qzErr Invalid(const char *why) {
  return Failure(QZE_INVALID_PARAMTER, "QZE_INVALID_PARAMTER", why);
}

}  // namespace

// Makes the fragment table keyed by id and the file table keyed by md5, then the folder StoredPath
// writes into; a folder already present is no error.
bool Submits::Setup(std::string &error) {
  if (!MakeTable<tb_module_frag_srv>(store_, kFrags, error) ||
      !MakeTable<tb_md5_2_file>(store_, kFiles, error, "md5")) {
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(options_.db_path + ".store", ec);
  if (ec) {
    error = options_.db_path + ".store: " + ec.message();
    return false;
  }
  return true;
}

std::string Submits::StoredPath(const char *md5) const {
  return options_.db_path + ".store/" + md5;
}

// Gives the pending submit of the token's account, valid until pending_ changes. err tells apart a
// token that names no account from an account with no Start open.
Submits::Pending *Submits::Open(const std::string &token, qzErr &err) {
  const int32_t user = accounts_.UserOfToken(token);
  if (!user) {
    err = NoSession();
    return nullptr;
  }
  const auto open = pending_.find(user);
  if (open == pending_.end()) {
    err = Invalid("no submit is open");
    return nullptr;
  }
  return &open->second;
}

// Drops the account's pending submit only when it is for this project, together with the fragments
// of its uploads that no other pending submit also uploads. Returns true when there is nothing to
// drop. The submit leaves memory even when the deletes then fail and false comes back.
bool Submits::Forget(const std::string &token, const char *project) {
  const auto open = pending_.find(accounts_.UserOfToken(token));
  if (open == pending_.end() || std::string_view(open->second.project.project) != project) {
    return true;
  }
  const std::map<std::string, int32_t> upload = std::move(open->second.upload);
  pending_.erase(open);
  Transaction transaction(store_);
  bool dropped = transaction.ok();
  // After a failed delete the rest are skipped, and the transaction rolls back at the end of the
  // scope.
  for (const auto &[md5, size] : upload) {
    const bool shared = std::any_of(pending_.begin(), pending_.end(),
                                    [&md5](const auto &p) { return p.second.upload.count(md5); });
    const SqlBind bind[] = {{Field<tb_module_frag_srv>("mod_md5"), md5.c_str()}};
    if (!shared && dropped) {
      dropped = store_.Exec("DELETE FROM `tb_module_frag_srv` WHERE `mod_md5` = ?", bind);
    }
  }
  return dropped && transaction.Commit();
}

// Gives the index of the last fragment in the unbroken run from 0 whose range is exactly what
// FragmentRange gives for size, or -1 when fragment 0 is missing. Example: held 0, 1 and 3 give 1,
// and a row with a wrong range ends the run there. On a read error failed is set and the answer is
// -1.
int Submits::HeldWithoutGap(const char *md5, int32_t size, bool &failed) {
  std::vector<tb_module_frag_srv> rows;
  const SqlBind bind[] = {{Field<tb_module_frag_srv>("mod_md5"), md5}};
  failed = !SelectRows(store_, kFrags, "`mod_md5` = ? ORDER BY `frag_idx`", bind, rows);
  int last = -1;
  for (const tb_module_frag_srv &row : rows) {
    int32_t from = 0, to = 0;
    if (row.frag_idx != last + 1 || !DBManager::FragmentRange(size, row.frag_idx, &from, &to) ||
        row.pos_from != from || row.pos_to != to) {
      break;
    }
    last = row.frag_idx;
  }
  return last;
}

// A module counts as stored only when its file row exists and a regular file sits at StoredPath. A
// row whose file is gone reads as not stored, so the module is asked for again. failed reports a
// count error.
bool Submits::IsStored(const char *md5, bool &failed) {
  const SqlBind bind[] = {{Field<tb_md5_2_file>("md5"), md5}};
  const int rows = store_.Count(kFiles, "`md5` = ?", bind);
  failed = rows < 0;
  struct stat st {};
  return rows > 0 && stat(StoredPath(md5).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

qzPrjSubmitStartResp Submits::Start(const qzPrjSubmitStart &request, const std::string &token,
                                    const qzErr &err) {
  qzPrjSubmitStartResp resp{};
  resp.err = err;
  if (err.code) return resp;
  const int32_t user = accounts_.UserOfToken(token);
  if (!user) {
    resp.err = NoSession();
    return resp;
  }
  Pending submit;
  std::vector<tb_qz_project> projects;
  const ProjectStatus enabled = PRJ_ENABLE;  // frozen copies are no submit's target
  const SqlBind prj_binds[] = {{Field<tb_qz_project>("user_id"), &user},
                               {Field<tb_qz_project>("project"), request.project},
                               {Field<tb_qz_project>("status"), &enabled}};
  // A name that cannot fit the pending submit's project field is answered like an unknown project.
  const bool fits = strlen(request.project) < sizeof submit.project.project;
  if (!SelectRows(store_, kProjects, "`user_id` = ? AND `project` = ? AND `status` = ?", prj_binds,
                  projects)) {
    resp.err = DatabaseError();
    return resp;
  }
  if (!fits || projects.empty()) {
    resp.err = Failure(QZE_NO_PROJECT, "QZE_NO_PROJECT", "no such project");
    return resp;
  }
  submit.project = projects.front();
  std::set<std::string> names;
  // Every module is checked before any answer list is filled, so one bad entry refuses the whole
  // submit.
  for (const infoModule &m : request.vec_module) {
    if (!m.module[0] || !names.insert(m.module).second)
      return Refused(Invalid("a module name is empty or repeated"));
    if (!IsMd5Text(m.md5))
      return Refused(Invalid("an MD5 is not 32 upper-case hexadecimal digits"));
    if (m.file_size < 0) return Refused(Invalid("a module size is negative"));
    if (!IsConfinedPath(m.path_from_ver_dir)) {
      return Refused(Invalid("a module path is absolute or leaves the version's folder"));
    }
  }
  std::vector<tb_qz_module> held;
  const SqlBind mod_bind[] = {{Field<tb_qz_module>("prj_id"), &submit.project.id}};
  if (!SelectRows(store_, kModules, "`prj_id` = ? ORDER BY `id`", mod_bind, held)) {
    resp.err = DatabaseError();
    return resp;
  }
  // A module is new when no held row has its name, and updated when the held row's MD5 differs. A
  // module with an unchanged MD5 is in neither list.
  for (const infoModule &m : request.vec_module) {
    const tb_qz_module *old = nullptr;
    for (const tb_qz_module &h : held) {
      if (std::string_view(h.module) == m.module) old = &h;
    }
    if (!old) {
      resp.vec_mod_new.push_back(m.module);
    } else if (std::string_view(old->md5) != m.md5) {
      resp.vec_mod_udp.push_back(m.module);
    }
    // A read error throws away the lists built so far.
    bool failed = false;
    const bool stored = IsStored(m.md5, failed);
    if (failed) {
      resp = qzPrjSubmitStartResp{};
      resp.err = DatabaseError();
      return resp;
    }
    // A module whose bytes are already stored is neither uploaded nor reported for fragments,
    // whether or not it is new.
    if (stored) continue;
    resp.vec_mod_upload.push_back(m.module);
    // Two modules with one MD5 share one upload entry and one fragment report, but both names are
    // asked for.
    if (!submit.upload.emplace(m.md5, m.file_size).second) continue;
    // With submit_fis set, its value is reported as the held index for every MD5 to upload, even
    // when negative. Otherwise only an MD5 with fragment 0 held gets a report.
    const int last =
        options_.submit_fis ? *options_.submit_fis : HeldWithoutGap(m.md5, m.file_size, failed);
    if (failed) {
      resp = qzPrjSubmitStartResp{};
      resp.err = DatabaseError();
      return resp;
    }
    if (last >= 0 || options_.submit_fis) {
      FragInSrv fis{};
      CopyCutChars(fis.mod_md5, m.md5);
      fis.frag_idx_in_srv = last;
      resp.vec_fis.push_back(fis);
    }
  }
  // Held modules the request no longer names are listed for deletion; End removes them by
  // rewriting all of the project's module rows.
  for (const tb_qz_module &h : held) {
    if (!names.count(h.module)) resp.vec_mod_del.push_back(h.module);
  }
  // Names from submit_ask join the upload list without an upload entry, so End does not wait for
  // them.
  for (const std::string &name : options_.submit_ask) resp.vec_mod_upload.push_back(name);
  resp.b_frag_queue_mode = !options_.submit_whole_files;
  submit.modules = request.vec_module;
  // Replaces any submit the account had open; that submit's fragment rows stay in the table.
  pending_[user] = std::move(submit);
  return resp;
}

qzUploadFragResp Submits::UploadFrag(const qzUploadFrag &request, const std::string &token,
                                     const qzErr &err) {
  qzUploadFragResp resp{};
  resp.err = err;
  if (err.code) return resp;
  Pending *submit = Open(token, resp.err);
  if (!submit) return resp;
  const auto module = submit->upload.find(request.mod_md5);
  int32_t from = 0, to = 0;
  // A fragment is taken only when its MD5 is one this submit uploads and its index, positions and
  // byte count match what FragmentRange gives for the size Start declared.
  if (module == submit->upload.end() ||
      !DBManager::FragmentRange(module->second, request.frag_idx, &from, &to) ||
      request.pos_from != from || request.pos_to != to ||
      request.vec_data.size() != static_cast<size_t>(to - from)) {
    resp.err = Failure(QZE_BAD_MOD_FRAG_IDX, "QZE_BAD_MOD_FRAG_IDX",
                       "the fragment is not one of a module this submit uploads");
    return resp;
  }
  tb_module_frag_srv row{};
  CopyCutChars(row.mod_md5, request.mod_md5);
  row.frag_idx = request.frag_idx;
  row.pos_from = from;
  row.pos_to = to;
  row.vec_data = request.vec_data;
  Transaction transaction(store_);
  const SqlBind binds[] = {{Field<tb_module_frag_srv>("mod_md5"), row.mod_md5},
                           {Field<tb_module_frag_srv>("frag_idx"), &row.frag_idx}};
  // A repeated fragment replaces the one held.
  const bool written =
      transaction.ok() &&
      store_.Exec("DELETE FROM `tb_module_frag_srv` WHERE `mod_md5` = ? AND `frag_idx` = ?",
                  binds) &&
      (row.id = NextId(store_)) > 0 &&
      store_.Insert(kFrags, &md::class_of<tb_module_frag_srv>(), &row, 1) == 1 &&
      transaction.Commit();
  // A failure leaves the held fragments as they were, because the delete is rolled back along with
  // the insert.
  if (!written) resp.err = DatabaseError();
  return resp;
}

// Checks the bytes and writes them to StoredPath(md5). Then, in one transaction, it replaces the
// file row (counted as one project reference) and deletes the MD5's fragments. The file is written
// before the transaction, so after a failed commit it stays on disk without a row, and IsStored
// still reports the MD5 as missing.
qzErr Submits::StoreModule(const char *md5, int32_t size, const std::vector<char> &bytes) {
  if (bytes.size() != static_cast<size_t>(size) ||
      !CEasyMD5::Check(bytes.data(), static_cast<int64_t>(bytes.size()), md5)) {
    // The MD5 of no bytes is checked as Hash gives it: Check refuses length 0.
    CEasyMD5 hasher;
    // Only a declared size of 0 with no bytes gets past here, and only when md5 is the Hash of
    // empty input.
    if (bytes.size() != static_cast<size_t>(size) || !bytes.empty() ||
        std::string_view(hasher.Hash("", 0)) != md5) {
      return Failure(QZE_MD5_MISMATCH, "QZE_MD5_MISMATCH",
                     "the module's bytes do not have its size and MD5");
    }
  }
  if (!CEasyFile(StoredPath(md5)).Write(bytes.data(), bytes.size(), true)) return DatabaseError();
  tb_md5_2_file file{};
  CopyCutChars(file.md5, md5);
  file.ref_cnt_prj = 1;
  CopyCutChars(file.file_in_srv, md5);
  file.file_size = size;
  CopyCutChars(file.size_txt, std::to_string(size));
  Transaction transaction(store_);
  const md::md_class *cls = &md::class_of<tb_md5_2_file>();
  const bool written = transaction.ok() &&
                       store_.Delete(kFiles, cls, Field<tb_md5_2_file>("md5"), file.md5) >= 0 &&
                       store_.Insert(kFiles, cls, &file, 1) == 1 &&
                       store_.Delete(kFrags, &md::class_of<tb_module_frag_srv>(),
                                     Field<tb_module_frag_srv>("mod_md5"), file.md5) >= 0 &&
                       transaction.Commit();
  return written ? qzErr{} : DatabaseError();
}

qzUploadModuleResp Submits::UploadModule(const qzUploadModule &request, const std::string &token,
                                         const qzErr &err) {
  qzUploadModuleResp resp{};
  resp.err = err;
  if (err.code) return resp;
  Pending *submit = Open(token, resp.err);
  if (!submit) return resp;
  const infoModule &info = request.mod_info;
  const auto module = submit->upload.find(info.md5);
  // place is the module's position in Start's list, matched by both name and MD5. mod_id is place
  // + 1, so the first module answers 1.
  size_t place = 0;
  while (place < submit->modules.size() &&
         (std::string_view(submit->modules[place].module) != info.module ||
          std::string_view(submit->modules[place].md5) != info.md5)) {
    ++place;
  }
  if (std::string_view(request.project) != submit->project.project ||
      module == submit->upload.end() || place == submit->modules.size()) {
    resp.err = Invalid("the module is not one this submit uploads");
    return resp;
  }
  // The size that is checked is the one Start declared for this MD5, not anything in the request.
  const int32_t size = module->second;
  std::vector<char> bytes;
  // In fragment-queue mode every fragment from 0 to FragmentCount(size) - 1 must be held without a
  // gap, and their data is joined in index order. Otherwise the request carries the whole file.
  // StoreModule checks size and MD5 in both cases.
  if (request.upd_mode == UM_MODE_FRAG_QUEUE) {
    bool failed = false;
    const int count = DBManager::FragmentCount(size);
    if (HeldWithoutGap(info.md5, size, failed) != count - 1 || failed) {
      resp.err = failed ? DatabaseError()
                        : Failure(QZE_NO_MODULE_FRAG, "QZE_NO_MODULE_FRAG",
                                  "a fragment of the module is missing");
      return resp;
    }
    std::vector<tb_module_frag_srv> rows;
    const SqlBind bind[] = {{Field<tb_module_frag_srv>("mod_md5"), info.md5}};
    if (!SelectRows(store_, kFrags, "`mod_md5` = ? ORDER BY `frag_idx`", bind, rows)) {
      resp.err = DatabaseError();
      return resp;
    }
    for (int i = 0; i < count; ++i) {
      bytes.insert(bytes.end(), rows[i].vec_data.begin(), rows[i].vec_data.end());
    }
  } else {
    bytes = request.vec_data;
  }
  resp.err = StoreModule(info.md5, size, bytes);
  if (!resp.err.code) resp.mod_id = static_cast<int32_t>(place + 1);
  return resp;
}

// Every uploaded MD5 must be stored before the project changes. Then, in one transaction, all the
// project's module rows are replaced by the submit's list, and the project row gets the new
// version, feature list and bindings, with update_times raised by one.
qzPrjSubmitEndResp Submits::End(const qzPrjSubmitEnd &request, const std::string &token,
                                const qzErr &err) {
  qzPrjSubmitEndResp resp{};
  resp.err = err;
  if (err.code) return resp;
  Pending *submit = Open(token, resp.err);
  if (!submit) return resp;
  if (std::string_view(request.project) != submit->project.project || !request.version[0]) {
    resp.err = Invalid("the end names another project or no version");
    return resp;
  }
  for (const auto &[md5, size] : submit->upload) {
    bool failed = false;
    if (!IsStored(md5.c_str(), failed)) {
      resp.err = failed ? DatabaseError()
                        : Failure(QZE_MODULE_NOT_UPLOAD, "QZE_MODULE_NOT_UPLOAD",
                                  "a module asked for was not uploaded");
      return resp;
    }
  }
  tb_qz_project project = submit->project;
  CopyCutChars(project.version, request.version);
  project.feature_list = request.feature_list;
  project.binded_file = request.binded_file;
  project.vec_version_bind = request.vec_version_bind;
  project.update_times += 1;
  project.t_last_update = Now();
  Transaction transaction(store_);
  const md::md_class *mod_cls = &md::class_of<tb_qz_module>();
  bool written = transaction.ok() &&
                 store_.Delete(kModules, mod_cls, Field<tb_qz_module>("prj_id"), &project.id) >= 0;
  // Module ids are one block of consecutive counter values, one per module. An empty list takes
  // none and uses 1 only so the id check below passes. Example: three modules with the counter at
  // 40 give ids 41, 42 and 43.
  int32_t id = !written ? -1
               : submit->modules.empty()
                   ? 1
                   : NextId(store_, static_cast<int32_t>(submit->modules.size()));
  for (const infoModule &m : submit->modules) {
    if (!written || id < 1) break;
    tb_qz_module row{};
    row.id = id++;
    row.user_id = project.user_id;
    row.prj_id = project.id;
    CopyCutChars(row.module, m.module);
    row.storage_mode = STORAGE_QZ_SRV;
    CopyCutChars(row.path_local, m.path_local);
    CopyCutChars(row.path_from_ver_dir, m.path_from_ver_dir);
    CopyCutChars(row.md5, m.md5);
    row.file_size = m.file_size;
    CopyCutChars(row.file_in_srv, m.md5);
    row.status = ST_MOD_OK;
    row.t_create = row.t_last_update = project.t_last_update;
    written = store_.Insert(kModules, mod_cls, &row, 1) == 1;
  }
  written = written && id > 0 &&
            store_.Update(kProjects, &md::class_of<tb_qz_project>(), Field<tb_qz_project>("id"),
                          &project, 1) == 1 &&
            transaction.Commit();
  if (!written) {
    resp.err = DatabaseError();
    return resp;
  }
  // Only a committed submit is closed; after a failure it stays open and End may be sent again.
  pending_.erase(project.user_id);
  return resp;
}

// Keeps raw bytes as one fragment row under the sink name, with positions 0 to length. A fresh
// counter id also serves as its index, so repeated calls never collide. Returns false when no id
// can be taken or the insert fails.
bool Submits::Sink(const char *data, size_t length) {
  tb_module_frag_srv row{};
  static_assert(sizeof kSinkName <= sizeof row.mod_md5);
  memcpy(row.mod_md5, kSinkName, sizeof kSinkName);
  row.id = NextId(store_);
  row.frag_idx = row.id;
  row.pos_to = static_cast<int32_t>(length);
  row.vec_data.assign(data, data + length);
  return row.id > 0 && store_.Insert(kFrags, &md::class_of<tb_module_frag_srv>(), &row, 1) == 1;
}

}  // namespace devserver
