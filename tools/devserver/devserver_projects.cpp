/*
 * Handles the administration program's project requests and the lookups of granted versions.
 * Create checks that the name is free for the caller; Delete and Grant act on a listed project
 * found through OwnProject. A project row with status PRJ_FREEZE is a frozen copy. Grant stores
 * the new programs pattern on the listed row, drops any copy of that version, and makes a new copy
 * with copies of its module rows, all in one transaction. NewestGrant, FrozenCopy and FrozenModule
 * read only frozen rows, and the listed lookups always exclude them.
 */
#include "devserver_projects.h"

#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/easy_sqlite.h"
#include "devserver_store.h"
#include "tovix.h"

namespace devserver {
namespace {

// The error answers shared by the handlers below.
qzErr NoSession() {
  return Failure(QZE_NONE_SESSION, "QZE_NONE_SESSION", "not logged in");
}

qzErr ReadFailure() {
  return Failure(QZE_DATABASE_ERROR, "QZE_DATABASE_ERROR", "the projects cannot be read");
}

qzErr WriteFailure() {
  return Failure(QZE_DATABASE_ERROR, "QZE_DATABASE_ERROR", "the projects cannot be written");
}

// The account's listed project of that exact name. Empty with failed false
// when there is none; failed when the read failed.
std::optional<tb_qz_project> FindListed(CEasySqlite &store, int32_t user_id, const char *name,
                                        bool &failed) {
  std::vector<tb_qz_project> rows;
  const int32_t frozen = PRJ_FREEZE;
  const SqlBind binds[] = {{Field<tb_qz_project>("user_id"), &user_id},
                           {Field<tb_qz_project>("project"), name},
                           {Field<tb_qz_project>("status"), &frozen}};
  // When several listed rows share the name, the lowest id wins.
  failed =
      !SelectRows(store, kProjects,
                  "`user_id` = ? AND `project` = ? AND `status` <> ? ORDER BY `id`", binds, rows);
  if (failed || rows.empty()) return std::nullopt;
  return rows.front();
}

// The request's name as the column holds it: NUL-ended within the request's
// field and short enough for the column.
bool FitsColumn(const char *name, size_t field_size) {
  // strnlen stops at field_size, so a name with no NUL inside its field gives field_size and is
  // rejected. For example, with a 32-byte field and column, lengths 1 to 31 pass.
  const size_t length = strnlen(name, field_size);
  return length > 0 && length < field_size && length < sizeof tb_qz_project::project;
}

// Drops the account's frozen copies of the project (of that version only,
// when one is given) with their module rows; false when the write failed.
bool DropFrozen(CEasySqlite &store, const tb_qz_project &project, const char *version) {
  const int32_t frozen = PRJ_FREEZE;
  const SqlBind all[] = {{Field<tb_qz_project>("user_id"), &project.user_id},
                         {Field<tb_qz_project>("project"), project.project},
                         {Field<tb_qz_project>("status"), &frozen},
                         {Field<tb_qz_project>("version"), version}};
  // Without a version, the span holds only the first three binds, so the null version is never
  // bound.
  const std::span<const SqlBind> binds(all, version ? 4 : 3);
  const std::string which = std::string("`user_id` = ? AND `project` = ? AND `status` = ?") +
                            (version ? " AND `version` = ?" : "");
  // Modules are deleted first because their subquery finds the copies through the project rows,
  // which the second statement removes.
  const std::string modules = std::string("DELETE FROM `") + kModules +
                              "` WHERE `prj_id` IN (SELECT `id` FROM `" + kProjects + "` WHERE " +
                              which + ")";
  const std::string projects = std::string("DELETE FROM `") + kProjects + "` WHERE " + which;
  // Both statements use the same binds; the second runs only when the first succeeds.
  return store.Exec(modules.c_str(), binds) && store.Exec(projects.c_str(), binds);
}

// A frozen copy of the project as it is now: its row under a new id with
// status PRJ_FREEZE, and copies of its module rows; false when the write
// failed. The new id is the largest, so the copy counts as the newest grant.
bool Freeze(CEasySqlite &store, const tb_qz_project &project) {
  std::vector<tb_qz_module> modules;
  const SqlBind bind[] = {{Field<tb_qz_module>("prj_id"), &project.id}};
  if (!SelectRows(store, kModules, "`prj_id` = ? ORDER BY `id`", bind, modules)) return false;
  // The copy keeps every field of the project as passed in, including reg_open_to and version.
  tb_qz_project copy = project;
  copy.id = NextId(store);
  copy.status = PRJ_FREEZE;
  if (copy.id < 1 || store.Insert(kProjects, &md::class_of<tb_qz_project>(), &copy, 1) != 1) {
    return false;
  }
  // A project without modules needs no module ids.
  if (modules.empty()) return true;
  // Reserves a block of ids in one call; the copied modules keep their id order.
  int32_t id = NextId(store, static_cast<int32_t>(modules.size()));
  if (id < 1) return false;
  for (tb_qz_module &m : modules) {
    m.id = id++;
    m.prj_id = copy.id;
  }
  // Inserts all rows at once, and the call must report every one of them as written.
  return store.Insert(kModules, &md::class_of<tb_qz_module>(), modules.data(),
                      static_cast<int>(modules.size())) == static_cast<int>(modules.size());
}

// The module rows of a frozen copy, in id order.
std::optional<Granted> WithModules(CEasySqlite &store, const tb_qz_project &project, bool &failed) {
  Granted granted;
  granted.project = project;
  const SqlBind bind[] = {{Field<tb_qz_module>("prj_id"), &project.id}};
  // Sets failed for the caller; the modules come back in id order.
  failed = !SelectRows(store, kModules, "`prj_id` = ? ORDER BY `id`", bind, granted.modules);
  if (failed) return std::nullopt;
  return granted;
}

}  // namespace

// Compares the program's decimal text exactly against each '|'-separated field. For example,
// "12|7" admits 7 but not 1 or 17. Only ".+" on its own admits every program.
bool GrantAdmits(const std::string &pattern, int program) {
  if (pattern == ".+") return true;
  const std::string id = std::to_string(program);
  size_t begin = 0;
  while (true) {
    size_t end = pattern.find('|', begin);
    if (end == std::string::npos) end = pattern.size();
    if (pattern.compare(begin, end - begin, id) == 0) return true;
    // The last field has been checked with no match.
    if (end == pattern.size()) return false;
    begin = end + 1;
  }
}

// Each field must be 1 to 10 digits with no leading zero, so "", "1||2" and "07" fail. Fields then
// have the form to_string gives, which GrantAdmits compares against.
bool IsGrantPattern(const std::string &pattern) {
  if (pattern == ".+") return true;
  size_t begin = 0;
  while (true) {
    size_t end = pattern.find('|', begin);
    if (end == std::string::npos) end = pattern.size();
    const std::string id = pattern.substr(begin, end - begin);
    if (id.empty() || id[0] == '0' || id.size() > 10) return false;
    for (const char c : id) {
      if (c < '0' || c > '9') return false;
    }
    if (end == pattern.size()) return true;
    begin = end + 1;
  }
}

qzCreateProjectResp Projects::Create(const qzCreateProject &request, const std::string &token,
                                     const qzErr &err) {
  qzCreateProjectResp resp{};
  resp.err = err;
  if (err.code) return resp;
  // Only the token's account is used; a new project always belongs to the caller.
  const int32_t user = accounts_.UserOfToken(token);  // 0: not a live token
  if (user == 0) {
    resp.err = NoSession();
    return resp;
  }
  if (!FitsColumn(request.project, sizeof request.project)) {
    resp.err =
        Failure(QZE_INVALID_PARAMTER, "QZE_INVALID_PARAMTER", "a project name takes 1 to 31 bytes");
    return resp;
  }
  bool failed = false;
  // Only a listed project with the name blocks creation; a frozen copy with that name does not.
  if (FindListed(store_, user, request.project, failed) || failed) {
    resp.err = failed ? ReadFailure()
                      : Failure(QZE_DB_RECORD_EXIST, "QZE_DB_RECORD_EXIST", "the project exists");
    return resp;
  }
  tb_qz_project row{};
  row.id = NextId(store_);
  row.user_id = user;
  row.status = PRJ_ENABLE;
  CopyCutChars(row.project, request.project);
  // The request's type number is stored as the enum without a check.
  row.type = static_cast<ProjectType>(request.type);
  CopyCutChars(row.platform, request.platform);
  CopyCutChars(row.prj_local_dir, request.prj_local_dir);
  CopyCutChars(row.comment, request.comment);
  row.t_create = row.t_last_update = row.t_last_active = Now();
  if (row.id < 1 || store_.Insert(kProjects, &md::class_of<tb_qz_project>(), &row, 1) != 1) {
    resp.err = WriteFailure();
    return resp;
  }
  resp.project_id = row.id;
  return resp;
}

// Gives the caller's listed project with that name, or nothing with err set. An err that is
// already set passes through unchanged.
std::optional<tb_qz_project> Projects::OwnProject(const std::string &token, const char *name,
                                                  qzErr &err) {
  if (err.code) return std::nullopt;
  const int32_t user = accounts_.UserOfToken(token);  // 0: not a live token
  if (user == 0) {
    err = NoSession();
    return std::nullopt;
  }
  bool failed = false;
  std::optional<tb_qz_project> project = FindListed(store_, user, name, failed);
  if (!project) {
    err = failed ? ReadFailure() : Failure(QZE_NO_PROJECT, "QZE_NO_PROJECT", "no such project");
  }
  return project;
}

qzDeleteProjectResp Projects::Delete(const qzDeleteProject &request, const std::string &token,
                                     const qzErr &err) {
  qzDeleteProjectResp resp{};
  resp.err = err;
  // OwnProject keeps a scenario error that was already set in resp.err.
  const std::optional<tb_qz_project> project = OwnProject(token, request.project, resp.err);
  if (!project) return resp;
  // All of the project goes, or none of it.
  Transaction transaction(store_);
  // The module and program deletes may remove zero rows, but exactly one project row must go.
  // DropFrozen with no version then removes the copies of every version. The first failing step
  // leaves Commit uncalled.
  const bool done = transaction.ok() &&
                    store_.Delete(kModules, &md::class_of<tb_qz_module>(),
                                  Field<tb_qz_module>("prj_id"), &project->id) >= 0 &&
                    store_.Delete(kPrograms, &md::class_of<tb_qz_prg_acc>(),
                                  Field<tb_qz_prg_acc>("prj_id"), &project->id) >= 0 &&
                    store_.Delete(kProjects, &md::class_of<tb_qz_project>(),
                                  Field<tb_qz_project>("id"), &project->id) == 1 &&
                    DropFrozen(store_, *project, nullptr) && transaction.Commit();
  if (!done) resp.err = WriteFailure();
  return resp;
}

qzAUdpToPrgResp Projects::Grant(const qzAUdpToPrg &request, const std::string &token,
                                const qzErr &err) {
  qzAUdpToPrgResp resp{};
  resp.err = err;
  std::optional<tb_qz_project> project = OwnProject(token, request.project, resp.err);
  if (!project) return resp;
  // A project with no version cannot be granted, and the request must name the current version.
  if (!project->version[0] || strcmp(project->version, request.version) != 0) {
    resp.err = Failure(QZE_INVALID_PARAMTER, "QZE_INVALID_PARAMTER",
                       "only the project's current version can be granted");
    return resp;
  }
  if (!IsGrantPattern(request.reg_allow)) {
    resp.err = Failure(QZE_INVALID_PARAMTER, "QZE_INVALID_PARAMTER",
                       "the programs are \".+\" or program ids joined by \"|\"");
    return resp;
  }
  // Set before the transaction, so Freeze copies the row with the new pattern.
  project->reg_open_to = request.reg_allow;
  project->t_last_update = Now();
  // The grant and its copy are one step: a copy of this version made before
  // goes, so there is one per version.
  Transaction transaction(store_);
  // The listed row is updated first, then the copy of this version is replaced with a new one.
  const bool done = transaction.ok() &&
                    store_.Update(kProjects, &md::class_of<tb_qz_project>(),
                                  Field<tb_qz_project>("id"), &*project, 1) == 1 &&
                    DropFrozen(store_, *project, project->version) && Freeze(store_, *project) &&
                    transaction.Commit();
  if (!done) resp.err = WriteFailure();
  return resp;
}

std::optional<Granted> Projects::NewestGrant(const char *login, const char *project, int program,
                                             bool &failed) {
  failed = false;
  // A longer text than the columns hold names no row (a cut one might).
  if (strlen(login) >= sizeof tb_qz_user::login ||
      strlen(project) >= sizeof tb_qz_project::project) {
    return std::nullopt;
  }
  std::vector<tb_qz_project> rows;
  const int32_t frozen = PRJ_FREEZE;
  // The login bind takes the user record's field because the login belongs to the subquery.
  const SqlBind binds[] = {{Field<tb_qz_project>("status"), &frozen},
                           {Field<tb_qz_project>("project"), project},
                           {Field<tb_qz_user>("login"), login}};
  // Sorting by descending id makes the first admitting row the newest copy.
  const std::string where = std::string("`status` = ? AND `project` = ? AND `user_id` IN ") +
                            "(SELECT `id` FROM `" + kUsers +
                            "` WHERE `login` = ?) ORDER BY `id` DESC";
  // When the select fails, rows stays empty, failed stays true and nothing is returned.
  failed = !SelectRows(store_, kProjects, where.c_str(), binds, rows);
  for (const tb_qz_project &row : rows) {
    // Copies whose pattern does not admit the program are skipped, so an older copy may still
    // answer.
    if (GrantAdmits(row.reg_open_to, program)) return WithModules(store_, row, failed);
  }
  return std::nullopt;
}

// Counts rows of any status, so a project that has only frozen copies is still known.
bool Projects::Knows(const char *login, const char *project, bool &failed) {
  failed = false;
  if (strlen(login) >= sizeof tb_qz_user::login ||
      strlen(project) >= sizeof tb_qz_project::project) {
    return false;
  }
  const SqlBind binds[] = {{Field<tb_qz_project>("project"), project},
                           {Field<tb_qz_user>("login"), login}};
  const std::string where = std::string("`project` = ? AND `user_id` IN (SELECT `id` FROM `") +
                            kUsers + "` WHERE `login` = ?)";
  const int rows = store_.Count(kProjects, where.c_str(), binds);
  // A negative count marks a failed read.
  failed = rows < 0;
  return rows > 0;
}

// Finds a row only when the id belongs to a frozen copy; a listed project's id gives nothing.
std::optional<Granted> Projects::FrozenCopy(int32_t id, bool &failed) {
  std::vector<tb_qz_project> rows;
  const int32_t frozen = PRJ_FREEZE;
  const SqlBind binds[] = {{Field<tb_qz_project>("id"), &id},
                           {Field<tb_qz_project>("status"), &frozen}};
  failed = !SelectRows(store_, kProjects, "`id` = ? AND `status` = ?", binds, rows);
  if (failed || rows.empty()) return std::nullopt;
  return WithModules(store_, rows.front(), failed);
}

std::optional<tb_qz_module> Projects::FrozenModule(int32_t id, bool &failed) {
  std::vector<tb_qz_module> rows;
  const int32_t frozen = PRJ_FREEZE;
  // The status bind takes the project record's field because the status belongs to the subquery.
  const SqlBind binds[] = {{Field<tb_qz_module>("id"), &id},
                           {Field<tb_qz_project>("status"), &frozen}};
  const std::string where = std::string("`id` = ? AND `prj_id` IN (SELECT `id` FROM `") +
                            kProjects + "` WHERE `status` = ?)";
  // Only modules of frozen copies are found, so a listed project's module id gives nothing.
  failed = !SelectRows(store_, kModules, where.c_str(), binds, rows);
  if (failed || rows.empty()) return std::nullopt;
  return rows.front();
}

}  // namespace devserver
