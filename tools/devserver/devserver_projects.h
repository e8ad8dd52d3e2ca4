// The stand-in server's project requests of the administration program:
// creation, deletion and the automatic update grant, answered from and
// written to the accounts' tables (tb_qz_project, tb_qz_module,
// tb_qz_prg_acc). Each needs a live token; a project is found by the token's
// account and its exact name among the rows the project query lists (a
// frozen row, status PRJ_FREEZE, is never one of them).
//
// A grant keeps a frozen copy of the granted version: a project row of the
// same account and name with status PRJ_FREEZE, reg_open_to the grant's
// pattern, and copies of its module rows. The updater is served from these
// copies, so a later submit changes nothing a host sees until it is granted
// in turn. Granting a version again replaces its copy, which then counts as
// the newest grant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devserver_accounts.h"
#include "md_packages/qz_database.h"
#include "md_packages/qz_protocol.h"

class CEasySqlite;

namespace devserver {

// A granted version as its frozen copy keeps it: the project row and its
// modules in id order.
struct Granted {
  tb_qz_project project{};
  std::vector<tb_qz_module> modules;
};

class Projects {
 public:
  Projects(CEasySqlite &store, const Accounts &accounts) : store_(store), accounts_(accounts) {}
  Projects(const Projects &) = delete;
  Projects &operator=(const Projects &) = delete;

  // Each answer's err is the scenario's block; with err.code set nothing is
  // changed. token: the request's login cookie, empty when there is none.
  //
  // A new project of the token's account, without a version. The name must
  // be 1 to 31 bytes (the column's size: never cut) and new for the account
  // (QZE_INVALID_PARAMTER, QZE_DB_RECORD_EXIST).
  qzCreateProjectResp Create(const qzCreateProject &request, const std::string &token,
                             const qzErr &err);
  // The project, its modules, its installed copies and its frozen copies go
  // in one transaction; QZE_NO_PROJECT for a name the account does not have.
  qzDeleteProjectResp Delete(const qzDeleteProject &request, const std::string &token,
                             const qzErr &err);
  // The grant: the version must be the project's current one and the
  // pattern ".+" (every program) or program ids joined by "|"
  // (QZE_INVALID_PARAMTER); it becomes the project's reg_open_to, and the
  // version's frozen copy is made (or made again) in the same transaction.
  qzAUdpToPrgResp Grant(const qzAUdpToPrg &request, const std::string &token, const qzErr &err);

  // The newest grant of the project of that account (by login) whose pattern
  // admits the program id. Nothing, with failed false, when there is none;
  // failed when the read failed.
  std::optional<Granted> NewestGrant(const char *login, const char *project, int program,
                                     bool &failed);
  // Whether the account (by login) has a project of that name, listed or
  // frozen; failed when the read failed.
  bool Knows(const char *login, const char *project, bool &failed);
  // A frozen copy by its project row id; nothing for an id that is no frozen
  // copy (failed set when the read failed).
  std::optional<Granted> FrozenCopy(int32_t id, bool &failed);
  // One module row of a frozen copy by its row id, likewise.
  std::optional<tb_qz_module> FrozenModule(int32_t id, bool &failed);

 private:
  // The token's account's listed project of that name; nothing, with err
  // set, when err already holds a code, the token is not live, there is no
  // such project or the read failed.
  std::optional<tb_qz_project> OwnProject(const std::string &token, const char *name, qzErr &err);

  CEasySqlite &store_;
  const Accounts &accounts_;
};

// ".+", or one or more decimal program ids (no sign, no leading zero)
// joined by "|".
bool IsGrantPattern(const std::string &pattern);

// Whether a grant's pattern admits the program id: ".+" every one, else one
// of the ids joined by "|" equal to it.
bool GrantAdmits(const std::string &pattern, int program);

}  // namespace devserver
