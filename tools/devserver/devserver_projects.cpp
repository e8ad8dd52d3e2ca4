#include "devserver_projects.h"

#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "common/easy_sqlite.h"
#include "devserver_store.h"
#include "tovix.h"

namespace devserver {
namespace {

constexpr char kPrograms[] = "tb_qz_prg_acc";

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
  failed =
      !SelectRows(store, kProjects,
                  "`user_id` = ? AND `project` = ? AND `status` <> ? ORDER BY `id`", binds, rows);
  if (failed || rows.empty()) return std::nullopt;
  return rows.front();
}

// The request's name as the column holds it: NUL-ended within the request's
// field and short enough for the column.
bool FitsColumn(const char *name, size_t field_size) {
  const size_t length = strnlen(name, field_size);
  return length > 0 && length < field_size && length < sizeof tb_qz_project::project;
}

}  // namespace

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
  if (FindListed(store_, user, request.project, failed) || failed) {
    resp.err = failed ? ReadFailure()
                      : Failure(QZE_DB_RECORD_EXIST, "QZE_DB_RECORD_EXIST", "the project exists");
    return resp;
  }
  tb_qz_project row{};
  row.id = NextId(store_, kProjects);
  row.user_id = user;
  row.status = PRJ_ENABLE;
  CopyCutChars(row.project, request.project);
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
  const std::optional<tb_qz_project> project = OwnProject(token, request.project, resp.err);
  if (!project) return resp;
  // All of the project goes, or none of it.
  bool done = store_.Exec("BEGIN IMMEDIATE;");
  done = done &&
         store_.Delete(kModules, &md::class_of<tb_qz_module>(), Field<tb_qz_module>("prj_id"),
                       &project->id) >= 0 &&
         store_.Delete(kPrograms, &md::class_of<tb_qz_prg_acc>(), Field<tb_qz_prg_acc>("prj_id"),
                       &project->id) >= 0 &&
         store_.Delete(kProjects, &md::class_of<tb_qz_project>(), Field<tb_qz_project>("id"),
                       &project->id) == 1 &&
         store_.Exec("COMMIT;");
  if (!done) {
    store_.Exec("ROLLBACK;");
    resp.err = WriteFailure();
  }
  return resp;
}

qzAUdpToPrgResp Projects::Grant(const qzAUdpToPrg &request, const std::string &token,
                                const qzErr &err) {
  qzAUdpToPrgResp resp{};
  resp.err = err;
  std::optional<tb_qz_project> project = OwnProject(token, request.project, resp.err);
  if (!project) return resp;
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
  project->reg_open_to = request.reg_allow;
  project->t_last_update = Now();
  if (store_.Update(kProjects, &md::class_of<tb_qz_project>(), Field<tb_qz_project>("id"),
                    &*project, 1) != 1) {
    resp.err = WriteFailure();
  }
  return resp;
}

}  // namespace devserver
