/*
 * Keeps the server's producer accounts and answers the administration program's account requests
 * from them. Setup creates the user, project, module and installed-copy tables, then writes the
 * command-line seeds: accounts first, then projects, and each project seed runs SeedModules and
 * SeedProgram for the options that name it. Every seed and request finds its account through
 * FindUser, so seeding an existing login updates that row instead of adding a second one. Login
 * and Register put tokens into tokens_; LogOut removes them, and UserOfToken and
 * QueryFeatureUpdate look them up. Login, Register, LogOut and QueryFeatureUpdate return at once,
 * with only the copied err, when err.code is set.
 */
#include "devserver_accounts.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

#include "common/easy_sqlite.h"
#include "common/guid_md5_base64.h"
#include "common/md_object.h"
#include "common/md_text.h"
#include "common/text_cut.h"
#include "devserver_store.h"
#include "tovix.h"

namespace devserver {
namespace {

// Name of the cookie whose value LoginToken returns; LoginToken adds the '=' before searching for
// it.
constexpr char kLoginCookie[] = "__DTYNJY__";

// The digest lists of the login answer when no switch gives them: texts in
// the form the administration program searches (MD5 texts one after another).
constexpr char kSampleHistTovix[] =
    "0F343B0931126A20F133D67C2B018A3B;A9E7F1C2D3B4A5968778695A4B3C2D1E";
constexpr char kSampleHistUpdater[] = "5D41402ABC4B2A76B9719D911017C592";

}  // namespace

// Splits the header on ';', removes the leading spaces of each pair, and returns everything after
// the first pair that starts with the name and '='. For example, "a=b; __DTYNJY__=t" gives "t".
// The '=' is required, so a longer cookie name that begins with this one does not match.
std::string LoginToken(const std::string &cookie_header) {
  const std::string name = std::string(kLoginCookie) + "=";
  for (size_t begin = 0; begin < cookie_header.size();) {
    size_t end = cookie_header.find(';', begin);
    if (end == std::string::npos) end = cookie_header.size();
    std::string pair = cookie_header.substr(begin, end - begin);
    // For a pair made only of spaces, find_first_not_of gives npos; the min caps the count at the
    // pair's length, so the pair just becomes empty.
    pair.erase(0, std::min(pair.find_first_not_of(' '), pair.size()));
    if (pair.rfind(name, 0) == 0) return pair.substr(name.size());
    // Moves past the ';'. After the last pair, begin goes beyond size and the loop ends.
    begin = end + 1;
  }
  // Also the result for an empty header or one without the cookie.
  return "";
}

// When several rows share a login, the ORDER BY makes the lowest id win. out is written only on a
// hit.
bool Accounts::FindUser(const char *login, tb_qz_user &out, bool &failed) {
  std::vector<tb_qz_user> rows;
  const SqlBind binds[] = {{Field<tb_qz_user>("login"), login}};
  // Resets the caller's flag on every call; it is true only when the select itself failed.
  failed = !SelectRows(store_, kUsers, "`login` = ? ORDER BY `id`", binds, rows);
  if (failed || rows.empty()) return false;
  out = rows.front();
  return true;
}

// Stops at the first failing step and keeps that step's error. Accounts are seeded before projects
// because SeedProject finds its account by login.
bool Accounts::Setup(std::string &error) {
  // Each MakeTable creates its table only when it is missing; the || chain stops at the first
  // failure.
  if (!MakeTable<tb_qz_user>(store_, kUsers, error) ||
      !MakeTable<tb_qz_project>(store_, kProjects, error) ||
      !MakeTable<tb_qz_module>(store_, kModules, error) ||
      !MakeTable<tb_qz_prg_acc>(store_, kPrograms, error)) {
    return false;
  }
  for (const AccountSeed &seed : options_.accounts) {
    if (!SeedAccount(seed, error)) return false;
  }
  for (const ProjectSeed &seed : options_.projects) {
    if (!SeedProject(seed, error)) return false;
  }
  return true;
}

bool Accounts::SeedAccount(const AccountSeed &seed, std::string &error) {
  tb_qz_user user{};
  bool failed = false;
  // A failed read also leaves found false, so the new-row branch runs, but the write below is then
  // skipped because failed is set.
  const bool found = FindUser(seed.login.c_str(), user, failed);
  if (!found) {
    user = tb_qz_user{};
    // Takes an id from the shared counter; an id below 1 is treated as a failure at the write.
    user.id = NextId(store_);
    CopyCutChars(user.login, seed.login);
    // A seeded account's display name is its login.
    CopyCutChars(user.name, seed.login);
    user.t_register = Now();
    user.register_from = REG_FR_PRODUCER;
  }
  // Password and status are set on both paths. Reseeding an existing login replaces only these two
  // fields; its other fields stay as they are.
  CopyCutChars(user.password, seed.password);
  user.status = seed.disabled ? QZUSR_DISABLE : QZUSR_ENABLE;
  const md::md_class *cls = &md::class_of<tb_qz_user>();
  // -1 stands for a failed read or a failed counter. Otherwise a found row is updated by id and a
  // new row is inserted; either way exactly one row must be written.
  const int written = failed || user.id < 1 ? -1
                      : found ? store_.Update(kUsers, cls, Field<tb_qz_user>("id"), &user, 1)
                              : store_.Insert(kUsers, cls, &user, 1);
  if (written != 1) {
    // The message names the seed's login, followed by the store's last error text.
    error = "--account " + seed.login + ": " + store_.GetLastError();
    return false;
  }
  return true;
}

bool Accounts::SeedProject(const ProjectSeed &seed, std::string &error) {
  tb_qz_user user{};
  bool failed = false;
  // The account must already exist, either seeded just before by Setup or kept from an earlier run
  // of the same file.
  if (!FindUser(seed.login.c_str(), user, failed)) {
    error = "--project " + seed.login + ":" + seed.name +
            (failed ? ": " + std::string(store_.GetLastError()) : ": no such account");
    return false;
  }
  tb_qz_project project{};
  CopyCutChars(project.project, seed.name);
  std::vector<tb_qz_project> rows;
  const int32_t frozen = PRJ_FREEZE;  // a seed sets the listed row, never a frozen copy
  const SqlBind binds[] = {{Field<tb_qz_project>("user_id"), &user.id},
                           {Field<tb_qz_project>("project"), project.project},
                           {Field<tb_qz_project>("status"), &frozen}};
  // Several listed rows with this name resolve to the lowest id.
  if (!SelectRows(store_, kProjects,
                  "`user_id` = ? AND `project` = ? AND `status` <> ? ORDER BY `id`", binds, rows)) {
    error = "--project " + seed.name + ": " + store_.GetLastError();
    return false;
  }
  const bool found = !rows.empty();
  // A found project keeps all of its fields except those set below.
  if (found) {
    project = rows.front();
  } else {
    // Defaults for a newly seeded project: enabled, a client app, and creation, update and
    // activity times all set to now.
    project.id = NextId(store_);
    project.user_id = user.id;
    project.status = PRJ_ENABLE;
    project.type = CLIENT_APP;
    CopyCutChars(project.platform, "linux-x86_64");
    project.t_create = project.t_last_update = project.t_last_active = Now();
  }
  // The seeded version replaces the stored one on both paths.
  CopyCutChars(project.version, seed.version);
  // Every matching option is applied in order, so the last entry for a project name wins; the same
  // holds for update_times below.
  for (const auto &[name, open_to] : options_.project_open_to) {
    if (name == seed.name) project.reg_open_to = open_to;
  }
  for (const auto &[name, updates] : options_.project_updates) {
    if (name == seed.name) project.update_times = updates;
  }
  const md::md_class *cls = &md::class_of<tb_qz_project>();
  const int written = project.id < 1 ? -1
                      : found
                          ? store_.Update(kProjects, cls, Field<tb_qz_project>("id"), &project, 1)
                          : store_.Insert(kProjects, cls, &project, 1);
  if (written != 1) {
    error = "--project " + seed.name + ": " + store_.GetLastError();
    return false;
  }
  // Modules are seeded only after the project row is written, so project.id is final. Several
  // directory entries for one name each reseed in turn, and each run deletes the previous one's
  // rows.
  for (const auto &[name, dir] : options_.project_modules) {
    if (name == seed.name && !SeedModules(project, dir, error)) return false;
  }
  // A project given installed copies loses its earlier ones, as with modules.
  bool cleared = false;
  for (const ProgramSeed &program : options_.programs) {
    if (program.project != seed.name) continue;
    // The delete runs once, just before this project's first program, and only when at least one
    // program names the project. A negative count means the write failed.
    if (!cleared && store_.Delete(kPrograms, &md::class_of<tb_qz_prg_acc>(),
                                  Field<tb_qz_prg_acc>("prj_id"), &project.id) < 0) {
      error = "--program " + seed.name + ": " + store_.GetLastError();
      return false;
    }
    cleared = true;
    if (!SeedProgram(project, program, error)) return false;
  }
  return true;
}

bool Accounts::SeedProgram(const tb_qz_project &project, const ProgramSeed &seed,
                           std::string &error) {
  tb_qz_prg_acc row{};
  row.id = NextId(store_);
  row.prj_id = project.id;
  row.status = PRG_ACC_ENABLE;
  CopyCutChars(row.version, project.version);
  CopyCutChars(row.name, seed.name);
  CopyCutChars(row.platform, "linux-x86_64");
  const int32_t now = Now();
  // today sets the first run to now and otherwise to two days earlier, so CountPrograms counts the
  // copy as new only when today was set.
  row.t_first_run = seed.today ? now : now - 2 * 86400;
  // online sets the last run to now and otherwise to two hours back, which is outside
  // CountPrograms' 60-second window.
  row.t_last_run = seed.online ? now : now - 2 * 3600;
  row.run_times = 1;
  if (row.id < 1 || store_.Insert(kPrograms, &md::class_of<tb_qz_prg_acc>(), &row, 1) != 1) {
    error = "--program " + seed.project + "=" + seed.name + ": " + store_.GetLastError();
    return false;
  }
  return true;
}

// Reads every installed copy of the project and derives three counts from their run times.
bool Accounts::CountPrograms(const tb_qz_project &project, infoPrject &out) {
  std::vector<tb_qz_prg_acc> rows;
  const SqlBind bind[] = {{Field<tb_qz_prg_acc>("prj_id"), &project.id}};
  if (!SelectRows(store_, kPrograms, "`prj_id` = ? ORDER BY `id`", bind, rows)) return false;
  const int32_t now = Now();
  // Rounds down to a multiple of a day. For example, now = 100000 gives 100000 - 13600 = 86400.
  const int32_t today = now - now % 86400;  // UTC midnight
  out.prg_total = static_cast<int>(rows.size());
  out.prg_today_new = 0;
  out.prg_online = 0;
  for (const tb_qz_prg_acc &row : rows) {
    // Each comparison adds 0 or 1.
    out.prg_today_new += row.t_first_run >= today;
    // Online means a last run within the past 60 seconds, so a copy seeded as online stops
    // counting as online one minute after seeding.
    out.prg_online += row.t_last_run >= now - 60;
  }
  return true;
}

// One module per regular file below dir (links followed), ids in the order of
// the relative paths.
bool Accounts::SeedModules(const tb_qz_project &project, const std::string &dir,
                           std::string &error) {
  namespace fs = std::filesystem;
  // Errors from the walk go into ec instead of throwing, and the loop stops at the first one.
  std::error_code ec;
  std::vector<std::pair<std::string, fs::path>> files;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // is_regular_file follows links, so a link to a file counts as a module.
    if (it->is_regular_file(ec)) {
      // Pairs the slash-separated relative path with the full path; sorting the pairs therefore
      // orders by relative path, which fixes the order of the ids.
      files.emplace_back(it->path().lexically_relative(dir).generic_string(), it->path());
    }
  }
  // This check comes before the delete, so a folder that cannot be walked leaves the project's old
  // modules in place.
  if (ec) {
    error = "--project-modules " + dir + ": " + ec.message();
    return false;
  }
  std::sort(files.begin(), files.end());
  if (store_.Delete(kModules, &md::class_of<tb_qz_module>(), Field<tb_qz_module>("prj_id"),
                    &project.id) < 0) {
    error = "--project-modules " + dir + ": " + store_.GetLastError();
    return false;
  }
  // One NextId call reserves a block of files.size() ids and returns the first. With no files, no
  // id is taken and the loop does not run.
  int32_t id = files.empty() ? 1 : NextId(store_, static_cast<int32_t>(files.size()));
  for (const auto &[rel, path] : files) {
    tb_qz_module module{};
    struct stat st {};
    CEasyMD5 hasher;
    // HashFile has no digest for an empty file: that of no bytes is taken.
    const char *md5 = stat(path.c_str(), &st) != 0 ? nullptr
                      : st.st_size > 0             ? hasher.HashFile(path.string())
                                                   : hasher.Hash("", 0);
    // The size must fit the int32 column, and the relative path must leave room for the NUL in
    // module, so that it is not cut.
    if (!md5 || st.st_size > INT32_MAX || rel.size() >= sizeof module.module) {
      error = "--project-modules " + path.string() + ": unreadable, too large or its path too long";
      return false;
    }
    // Ids follow the sorted order of the paths.
    module.id = id++;
    module.user_id = project.user_id;
    module.prj_id = project.id;
    CopyCutChars(module.module, rel);
    module.storage_mode = STORAGE_QZ_SRV;
    // The relative path is stored as module, path_from_ver_dir and file_in_srv alike.
    CopyCutChars(module.path_from_ver_dir, rel);
    CopyCutChars(module.md5, md5);
    module.file_size = static_cast<int32_t>(st.st_size);
    CopyCutChars(module.file_in_srv, rel);
    module.status = ST_MOD_OK;
    // The file's modification time serves as both creation and update time.
    module.t_create = module.t_last_update = static_cast<int32_t>(st.st_mtime);
    // id has already been advanced here, so a block whose first id was below 1 fails at this
    // check.
    if (id <= 1 || store_.Insert(kModules, &md::class_of<tb_qz_module>(), &module, 1) != 1) {
      error = "--project-modules " + rel + ": " + store_.GetLastError();
      return false;
    }
  }
  return true;
}

// Each login or registration adds a new token, so one account can have several live tokens at
// once.
std::string Accounts::NewToken(int32_t user_id) {
  std::string token = CreateGuidText();
  tokens_[token] = user_id;
  return token;
}

// 0 can mean "none" because written ids are always at least 1.
int32_t Accounts::UserOfToken(const std::string &token) const {
  const auto live = tokens_.find(token);
  return live == tokens_.end() ? 0 : live->second;
}

// srv_time and charset are set even when err blocks the answer; only srv_ret stays empty then.
// srv_ret is the options' number cast to the enum.
qzIntroduceResp Accounts::Introduce(const qzErr &err) const {
  qzIntroduceResp resp{};
  resp.err = err;
  resp.srv_time = Now();
  resp.charset = "utf-8";
  if (!err.code) resp.srv_ret = static_cast<IntroduceResult>(options_.introduce_ret);
  return resp;
}

qzLoginResp Accounts::Login(const qzLogin &request, const qzErr &err) {
  qzLoginResp resp{};
  resp.err = err;
  if (err.code) return resp;
  tb_qz_user user{};
  bool failed = false;
  // Separates a failed read from an unknown login, so each gets its own error code.
  if (!FindUser(request.login, user, failed)) {
    resp.err =
        failed ? Failure(QZE_DATABASE_ERROR, "QZE_DATABASE_ERROR", "the accounts cannot be read")
               : Failure(QZE_NONE_ACCOUNT, "QZE_NONE_ACCOUNT", "no such account");
    return resp;
  }
  // The stored password is compared as text up to its NUL.
  if (std::string_view(user.password) != request.password) {
    resp.err = Failure(QZE_INVALID_PASSWORD, "QZE_INVALID_PASSWORD", "wrong password");
    return resp;
  }
  // Both disabled accounts and accounts marked for deletion are refused.
  if (user.status == QZUSR_DISABLE || user.status == QZUSR_TO_BE_DEL) {
    resp.err = Failure(QZE_ACCOUNT_DISABLE, "QZE_ACCOUNT_DISABLE", "the account is disabled");
    return resp;
  }
  // The login count and activity time are written before a token is issued, so a failed write
  // gives the caller no token.
  user.login_times += 1;
  user.t_last_active = Now();
  if (store_.Update(kUsers, &md::class_of<tb_qz_user>(), Field<tb_qz_user>("id"), &user, 1) != 1) {
    resp.err = Failure(QZE_DATABASE_ERROR, "QZE_DATABASE_ERROR", "the account cannot be written");
    return resp;
  }
  resp.user_id = user.id;
  CopyCutChars(resp.sid, NewToken(user.id));
  // When the options give no digest lists, the sample lists are sent instead.
  resp.hist_md5_tovix_dll = options_.tovix_hist.empty() ? kSampleHistTovix : options_.tovix_hist;
  resp.hist_md5_update_exe =
      options_.updater_hist.empty() ? kSampleHistUpdater : options_.updater_hist;
  return resp;
}

qzRegisterResp Accounts::Register(const qzRegister &request, const qzErr &err) {
  qzRegisterResp resp{};
  resp.err = err;
  if (err.code) return resp;
  // An empty first byte means the field is empty.
  if (!request.login[0] || !request.password[0]) {
    resp.err = Failure(QZE_INVALID_PARAMTER, "QZE_INVALID_PARAMTER",
                       "a registration needs a login and a password");
    return resp;
  }
  tb_qz_user user{};
  bool failed = false;
  // An existing row for the login blocks registration, and so does a failed read; failed is tested
  // after FindUser has set it.
  if (FindUser(request.login, user, failed) || failed) {
    resp.err =
        failed ? Failure(QZE_DATABASE_ERROR, "QZE_DATABASE_ERROR", "the accounts cannot be read")
               : Failure(QZE_ACCOUNT_EXIST, "QZE_ACCOUNT_EXIST", "the account exists");
    return resp;
  }
  // Clears the record so no field from the lookup is carried into the new row.
  user = tb_qz_user{};
  user.id = NextId(store_);
  user.status = QZUSR_ENABLE;
  CopyCutChars(user.name, request.name);
  CopyCutChars(user.login, request.login);
  CopyCutChars(user.password, request.password);
  CopyCutChars(user.company, request.company);
  CopyCutChars(user.websites, request.websites);
  CopyCutChars(user.email, request.email);
  CopyCutChars(user.phone, request.phone);
  CopyCutChars(user.city, request.city);
  user.t_register = user.t_last_active = Now();
  user.register_from = REG_FR_PRODUCER;
  if (user.id < 1 || store_.Insert(kUsers, &md::class_of<tb_qz_user>(), &user, 1) != 1) {
    resp.err = Failure(QZE_DATABASE_ERROR, "QZE_DATABASE_ERROR", "the account cannot be written");
    return resp;
  }
  resp.user_id = user.id;
  // Registering also logs the new account in by issuing a token.
  CopyCutChars(resp.sid, NewToken(user.id));
  return resp;
}

qzLogOutResp Accounts::LogOut(const std::string &token, const qzErr &err) {
  qzLogOutResp resp{};
  resp.err = err;
  if (err.code) return resp;
  // erase returns the number of entries removed, so an unknown token gives QZE_NONE_SESSION.
  if (tokens_.erase(token) == 0) {
    resp.err = Failure(QZE_NONE_SESSION, "QZE_NONE_SESSION", "not logged in");
  }
  return resp;
}

qzQueryFeatureUpdateResp Accounts::QueryFeatureUpdate(const std::string &token, const qzErr &err) {
  qzQueryFeatureUpdateResp resp{};
  resp.err = err;
  if (err.code) return resp;
  const auto live = tokens_.find(token);
  if (live == tokens_.end()) {
    resp.err = Failure(QZE_NONE_SESSION, "QZE_NONE_SESSION", "not logged in");
    return resp;
  }
  // The limits are copied from the options unchanged.
  const Options &o = options_;
  resp.max_prjs = o.max_prjs;
  resp.max_prj_modules = o.max_prj_modules;
  resp.max_prj_fsize = o.max_prj_fsize;
  resp.max_mod_fsize = o.max_mod_fsize;
  resp.max_len_desc_feature = o.max_len_desc_feature;
  resp.max_fsize_bind_ver = o.max_fsize_bind_ver;
  std::vector<tb_qz_project> projects;
  // Frozen copies of granted versions are the updater's, never listed.
  const int32_t frozen = PRJ_FREEZE;
  // live->second is the token's account id.
  const SqlBind user_bind[] = {{Field<tb_qz_project>("user_id"), &live->second},
                               {Field<tb_qz_project>("status"), &frozen}};
  bool read = SelectRows(store_, kProjects, "`user_id` = ? AND `status` <> ? ORDER BY `id`",
                         user_bind, projects);
  // The loop stops at the first failed read.
  for (size_t i = 0; read && i < projects.size(); ++i) {
    const tb_qz_project &row = projects[i];
    infoPrject project{};
    project.id = row.id;
    project.status = row.status;
    CopyCutChars(project.project, row.project);
    CopyCutChars(project.version, row.version);
    project.update_times = row.update_times;
    project.prj_local_dir = row.prj_local_dir;
    project.feature_list = row.feature_list;
    project.binded_file = row.binded_file;
    project.reg_open_to = row.reg_open_to;
    project.t_create = row.t_create;
    project.t_last_update = row.t_last_update;
    project.t_last_active = row.t_last_active;
    // CountPrograms overwrites read, and the module select below runs only when it succeeded.
    read = CountPrograms(row, project);
    std::vector<tb_qz_module> modules;
    const SqlBind prj_bind[] = {{Field<tb_qz_module>("prj_id"), &row.id}};
    read = read && SelectRows(store_, kModules, "`prj_id` = ? ORDER BY `id`", prj_bind, modules);
    // Modules are added in id order, which is their sorted path order when they were seeded.
    for (const tb_qz_module &m : modules) {
      infoModule module{};
      module.id = m.id;
      CopyCutChars(module.module, m.module);
      module.storage_mode = m.storage_mode;
      CopyCutChars(module.path_local, m.path_local);
      CopyCutChars(module.path_from_ver_dir, m.path_from_ver_dir);
      CopyCutChars(module.md5, m.md5);
      module.file_size = m.file_size;
      module.t_create = m.t_create;
      module.t_last_update = m.t_last_update;
      module.status = m.status;
      CopyCutChars(module.comment, m.comment);
      module.download_times = m.download_times;
      project.vec_module.push_back(module);
    }
    resp.vec_project.push_back(std::move(project));
  }
  // Any failed read throws away everything gathered, so no partial list is sent; the answer then
  // holds only the database error.
  if (!read) {
    resp = qzQueryFeatureUpdateResp{};
    resp.err = Failure(QZE_DATABASE_ERROR, "QZE_DATABASE_ERROR", "the projects cannot be read");
  }
  return resp;
}

}  // namespace devserver
