// The user's local settings and project list: the settings file loaded after
// each login, the account's limits and projects asked from the server, and
// the local list rebuilt from the server's.
//
// The settings file "./users/<login>/user_main.xml" is one QZUser in
// attribute form, written as a secret file (mode 0600) with an empty
// password: nothing reads it back. A file that exists but does not load is
// kept as "<name>.bad" before a fresh one is written, so its projects are
// never silently lost.
//
// The server's list replaces the local one, except for each project's folder:
// a project known here keeps the folder this computer holds for it, and one
// new here has none (the server's is not taken), so its modules take no path
// from the server and show as missing until the producer picks their files.
//
// On the login path a failing load_user_settings or query_feature_update
// would lead back to load_user_settings without end: each failure there is
// counted and followed by a pause, and the third in a row within one login
// ends the session with EVT_LOGIN_FAILED, so the run stops logged out.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "admin/secret_file.h"
#include "common/paths.h"
#include "common/text_cut.h"
#include "producer_impl.h"
#include "strova/easy_xml.h"
#include "tovix.h"

namespace producer {
namespace {

// A local path the server named for a module: hashing and submitting it would
// read and upload whatever file it names, so it is taken only when it lies
// under the project folder this computer holds for the project (never the
// folder the server names), symbolic links resolved.
bool IsServerPathInFolder(const std::string &folder, const std::string &path) {
  if (folder.empty() || path.empty()) return false;
  std::string base = GetFullPath(folder);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string slashed = path;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const std::string full = GetFullPath(slashed);
  if (base.empty() || full.size() <= base.size() + 1 || full.compare(0, base.size(), base) != 0 ||
      full[base.size()] != '/') {
    return false;
  }
  return IsPathConfined(base, full.substr(base.size() + 1));
}

// The failures in a row on the login path that end the session.
constexpr int kLoginPathFailureLimit = 3;

// The login path's nodes of load_user_settings and query_feature_update.
constexpr int kNodeLoadSettings = 47;
constexpr int kNodeQueryOnLogin = 55;

// A failed load_user_settings or query_feature_update: on the login path it
// counts, and pauses before the graph comes back, or at the limit ends the
// session with EVT_LOGIN_FAILED carrying err.
int FailLoginPath(CBizProducerMain::Impl &m, const qzErr &err) {
  const int target = m.fa.GetTargetNode();
  if (target != kNodeLoadSettings && target != kNodeQueryOnLogin) return op_false;
  if (++m.login_path_failures < kLoginPathFailureLimit) {
    SleepWatchingStop(m, m.retry_pause_ms.load());
    return op_false;
  }
  {
    std::lock_guard<std::mutex> lock(m.data_mutex);
    m.session = ProducerSession{};
  }
  m.session_id.Clear();
  PostLoginFailed(err);
  return op_false;
}

int FailLoginPath(CBizProducerMain::Impl &m, int code, const char *code_txt) {
  qzErr err{};
  err.code = code;
  CopyCutChars(err.code_txt, code_txt);
  return FailLoginPath(m, err);
}

QZProject *FindProjectInList(std::vector<QZProject> &projects, const char *name) {
  if (!name) return nullptr;
  for (QZProject &project : projects) {
    if (strcmp(project.project, name) == 0) return &project;
  }
  return nullptr;
}

QZModule *FindModuleInList(std::vector<QZProject> &projects, const char *project,
                           const char *module) {
  QZProject *found = FindProjectInList(projects, project);
  if (!found || !module) return nullptr;
  for (QZModule &mod : found->vec_module) {
    if (strcmp(mod.module, module) == 0) return &mod;
  }
  return nullptr;
}

// The fields a server project sets on a local one, new or found again.
void RefreshProject(QZProject &local, const infoPrject &server) {
  local.id = server.id;
  local.status = server.status;
  CopyCutChars(local.version, server.version);
  local.feature_list = server.feature_list;
  local.binded_file = server.binded_file;
  local.reg_open_to = server.reg_open_to;
  local.prg_total = server.prg_total;
  local.prg_online = server.prg_online;
  local.prg_today_new = server.prg_today_new;
  local.t_create = server.t_create;
  local.t_last_update = server.t_last_active;  // as the list shows it
}

}  // namespace

QZProject *FindProjectIn(CBizProducerMain::Impl &m, const char *name) {
  return FindProjectInList(m.session.user.vec_prj, name);
}

QZModule *FindModuleIn(CBizProducerMain::Impl &m, const char *project, const char *module) {
  return FindModuleInList(m.session.user.vec_prj, project, module);
}

int OnLoadUserSettings(CBizFABase *owner, intptr_t) {
  CBizProducerMain &machine = Machine(owner);
  CBizProducerMain::Impl &m = machine.State();
  const std::string path = machine.GetUserSettingsPath();
  // Its own XML object, from the root's factory when there is one.
  const bool factory = m.root && m.root->GetEasyXMLFactory();
  CEasyConfig<QZUser> holder("QZUser", factory ? nullptr : m.prototype, m.root);
  const bool loaded = !path.empty() && holder.LoadFile(path.c_str());
  // What cannot be kept must not be overwritten.
  if (!loaded && !path.empty() && !KeepBadFile(path)) {
    return FailLoginPath(m, QZE_FILE_WRITE_ERROR, "local file I/O error");
  }
  {
    std::lock_guard<std::mutex> lock(m.data_mutex);
    QZUser &user = m.session.user;
    if (loaded) {
      user = std::move(holder.GetRecord());
    } else {
      user = QZUser{};
      CopyCutChars(user.login, m.session.account.login);
    }
    user.user_id = m.session.user_id;
    const time_t now = Now(m);
    if (user.t_first_loign == 0)
      user.t_first_loign = static_cast<decltype(user.t_first_loign)>(now);
    user.t_last_login = static_cast<decltype(user.t_last_login)>(now);
    user.login_times += 1;
  }
  if (machine.SaveUserSettings()) return op_true;
  return FailLoginPath(m, QZE_FILE_WRITE_ERROR, "local file I/O error");
}

int OnQueryFeatureUpdate(CBizFABase *owner, intptr_t) {
  CBizProducerMain::Impl &m = Machine(owner).State();
  qzQueryFeatureUpdate cmd{};
  const char *url = m.config ? m.config->url_qz_api.c_str() : "";
  md::md_object answer = m.self->SendKvlRequest("qzQueryFeatureUpdate", url,
                                                &md::class_of<qzQueryFeatureUpdate>(), &cmd);
  const md::md_object_guard release(&answer);
  if (!answer.obj || answer.cls != &md::class_of<qzQueryFeatureUpdateResp>()) {
    return FailLoginPath(m, QZE_NETWORK_PROBLEM, "network problem");
  }
  auto &resp = *static_cast<qzQueryFeatureUpdateResp *>(answer.obj);
  // An error answer carries no list: taking it would empty the local one.
  if (resp.err.code != QZE_OK) return FailLoginPath(m, resp.err);
  std::lock_guard<std::mutex> lock(m.data_mutex);
  m.session.features = std::move(resp);
  return op_true;
}

int OnFeatureUpdateApply(CBizFABase *owner, intptr_t) {
  CBizProducerMain &machine = Machine(owner);
  CBizProducerMain::Impl &m = machine.State();
  // The new list is built aside and replaces the old one under the data lock,
  // so windows never see it half made.
  std::vector<QZProject> projects;
  std::vector<std::pair<int, std::string>> names;
  for (const infoPrject &server : m.session.features.vec_project) {
    names.emplace_back(server.id, server.project);
    QZProject *local = FindProjectInList(projects, server.project);
    if (!local) {
      QZProject fresh{};
      CopyCutChars(fresh.project, server.project);
      // The project folder is this computer's: the one known here, or none
      // for a project new here. A server-named folder would let the server
      // choose which files its module paths may name.
      if (const QZProject *known = FindProjectInList(m.session.user.vec_prj, fresh.project)) {
        fresh.prj_local_dir = known->prj_local_dir;
      }
      fresh.update_times = server.update_times;
      projects.push_back(std::move(fresh));
      local = &projects.back();
    }
    RefreshProject(*local, server);
    for (const infoModule &module : server.vec_module) {
      names.emplace_back(module.id, module.module);
      if (QZModule *known = FindModuleInList(projects, server.project, module.module)) {
        known->id = module.id;
        CopyCutChars(known->md5, module.md5);
        CopyCutChars(known->comment, module.comment);
        continue;
      }
      QZModule fresh{};
      fresh.id = module.id;
      CopyCutChars(fresh.module, module.module);
      // The row keeps its name and shows as missing without the path.
      if (IsServerPathInFolder(local->prj_local_dir, module.path_local)) {
        fresh.path_local = module.path_local;
      }
      fresh.path_from_ver_dir = module.path_from_ver_dir;
      CopyCutChars(fresh.md5, module.md5);
      CopyCutChars(fresh.comment, module.comment);
      local->vec_module.push_back(std::move(fresh));
    }
  }
  {
    std::lock_guard<std::mutex> lock(m.data_mutex);
    m.session.user.vec_prj = std::move(projects);
    for (auto &[id, name] : names) m.id_names[id] = std::move(name);
  }
  Hub().PostCode(EVT_FEATURE_UPDATE);
  return machine.SaveUserSettings() ? op_true : op_false;
}

}  // namespace producer

namespace {

// The login names a folder: one that could leave "./users/" has no file.
std::string UserSettingsPathOf(const char *login) {
  if (!IsPlainFileName(login)) return {};
  return std::string("./users/") + login + "/user_main.xml";
}

}  // namespace

std::string CBizProducerMain::GetUserSettingsPath() {
  return UserSettingsPathOf(impl_->session.account.login);
}

UpdateDialogData CBizProducerMain::GetUpdateDialogData() {
  std::lock_guard<std::mutex> lock(impl_->data_mutex);
  const ProducerSession &session = impl_->session;
  UpdateDialogData data;
  data.hist_md5_tovix_dll = session.hist_md5_tovix_dll;
  data.hist_md5_update_exe = session.hist_md5_update_exe;
  data.max_fsize_bind_ver = session.features.max_fsize_bind_ver;
  data.dir_folder_sel = session.user.dir_folder_sel;
  return data;
}

bool CBizProducerMain::SaveFolderSel(const std::string &folder) {
  {
    std::lock_guard<std::mutex> lock(impl_->data_mutex);
    impl_->session.user.dir_folder_sel = folder;
  }
  return SaveUserSettings();
}

bool CBizProducerMain::SaveUserSettings() {
  Impl &m = *impl_;
  if (!m.prototype) return false;
  // One writer at a time, each writing the record as it was when its turn
  // came: the file never goes back to an older copy. The record and the
  // login that names its file are copied under the data lock and written
  // outside it, so readers never wait for the disk.
  std::lock_guard<std::mutex> turn(m.save_mutex);
  QZUser user{};
  std::string path;
  {
    std::lock_guard<std::mutex> lock(m.data_mutex);
    // Nothing reads the password back, so the file never holds it.
    m.session.user.password[0] = '\0';
    user = m.session.user;
    path = UserSettingsPathOf(m.session.account.login);
  }
  if (path.empty()) return false;
  const std::unique_ptr<IEasyXML> xml(m.prototype->Clone());
  return xml && SaveSecretXml(*xml, path, md::class_of<QZUser>(), &user, true);
}
