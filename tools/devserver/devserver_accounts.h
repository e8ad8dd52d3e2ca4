// The stand-in server's producer accounts: its state kept in the server-table
// records tb_qz_user, tb_qz_project, tb_qz_module and tb_qz_prg_acc (one SQLite table each,
// named as the record, in the server's file), seeded from the command line,
// and the answers of the administration program's account and project
// requests worked out from it. Login tokens are new GUID texts, kept in
// memory for the run only: a restarted server knows none of them.
//
// Seeding on a file that already holds rows: an account of the same login
// gets the seeded password and status, a project of the same account and name
// the seeded version, and a project given modules or installed copies loses
// its earlier ones.
// Ids come from the one counter of devserver_store.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "devserver.h"
#include "md_packages/qz_database.h"
#include "md_packages/qz_protocol.h"

class CEasySqlite;

namespace devserver {

class Accounts {
 public:
  Accounts(CEasySqlite &store, const Options &options) : store_(store), options_(options) {}
  Accounts(const Accounts &) = delete;
  Accounts &operator=(const Accounts &) = delete;

  // Makes the three tables when missing and writes the seeds. False with the
  // reason (a folder that cannot be read, a file the records cannot hold, a
  // failed write).
  bool Setup(std::string &error);

  // Each answer's err is the scenario's block; with err.code set nothing is
  // changed and the rest of the answer stays empty. token: the value of the
  // request's "__DTYNJY__" cookie, empty when there is none.
  qzIntroduceResp Introduce(const qzErr &err) const;
  qzLoginResp Login(const qzLogin &request, const qzErr &err);
  qzRegisterResp Register(const qzRegister &request, const qzErr &err);
  qzLogOutResp LogOut(const std::string &token, const qzErr &err);
  qzQueryFeatureUpdateResp QueryFeatureUpdate(const std::string &token, const qzErr &err);
  // The account id of a live token; 0 when the token is not live.
  int32_t UserOfToken(const std::string &token) const;

 private:
  // The account of that login; false when there is none or the read failed
  // (then failed is set).
  bool FindUser(const char *login, tb_qz_user &out, bool &failed);
  bool SeedAccount(const AccountSeed &seed, std::string &error);
  bool SeedProject(const ProjectSeed &seed, std::string &error);
  bool SeedModules(const tb_qz_project &project, const std::string &dir, std::string &error);
  bool SeedProgram(const tb_qz_project &project, const ProgramSeed &seed, std::string &error);
  // prg_total, prg_today_new and prg_online of the project from its
  // installed copies; false when the read failed.
  bool CountPrograms(const tb_qz_project &project, infoPrject &out);
  // A new token of the account, remembered for the run.
  std::string NewToken(int32_t user_id);

  CEasySqlite &store_;
  const Options &options_;
  std::map<std::string, int32_t> tokens_;  // live token -> tb_qz_user.id
};

// The value of the login cookie "__DTYNJY__" in a Cookie header's value
// ("a=b; __DTYNJY__=t"); empty when it is not there.
std::string LoginToken(const std::string &cookie_header);

}  // namespace devserver
