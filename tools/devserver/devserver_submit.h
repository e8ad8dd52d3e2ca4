// The stand-in server's side of a version submit: the start, the fragments,
// the modules and the end, worked out from its SQLite file.
//
// A submit belongs to the token's account and lives in memory from its start
// to its end (a new start replaces it; a restarted server knows no token, so
// none outlives the run). Fragments are rows of tb_module_frag_srv, each
// committed at once, so a submit that a restart or a closed connection cut
// off resumes after the fragments already held. A module's file is kept in
// the store folder ("<database file>.store/<MD5>") and named by a
// tb_md5_2_file row; its fragment rows then go. Nothing of a submit shows in
// the project query before its end, which replaces the project's modules and
// version data in one transaction.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "devserver.h"
#include "devserver_accounts.h"
#include "md_packages/qz_database.h"
#include "md_packages/qz_protocol.h"

class CEasySqlite;

namespace devserver {

class Submits {
 public:
  Submits(CEasySqlite &store, const Options &options, const Accounts &accounts)
      : store_(store), options_(options), accounts_(accounts) {}
  Submits(const Submits &) = delete;
  Submits &operator=(const Submits &) = delete;

  // Makes the two tables and the store folder when missing. False with the
  // reason.
  bool Setup(std::string &error);

  // Each answer's err is the scenario's block; with err.code set nothing is
  // changed. Without a live token: QZE_NONE_SESSION.
  qzPrjSubmitStartResp Start(const qzPrjSubmitStart &request, const std::string &token,
                             const qzErr &err);
  qzUploadFragResp UploadFrag(const qzUploadFrag &request, const std::string &token,
                              const qzErr &err);
  qzUploadModuleResp UploadModule(const qzUploadModule &request, const std::string &token,
                                  const qzErr &err);
  qzPrjSubmitEndResp End(const qzPrjSubmitEnd &request, const std::string &token, const qzErr &err);

  // The project of the token's account is gone: its open submit ends and
  // the fragments only it asked for go. False when they cannot be dropped.
  bool Forget(const std::string &token, const char *project);

  // A raw body posted to "/sink", kept as a fragment row under the name
  // "sink"; false when it cannot be written.
  bool Sink(const char *data, size_t length);

  // The path of a stored module file.
  std::string StoredPath(const char *md5) const;

 private:
  struct Pending {
    tb_qz_project project{};
    std::vector<infoModule> modules;
    std::map<std::string, int32_t> upload;  // MD5 -> size of the modules asked for
  };
  // The open submit of the token's account, or null (err filled).
  Pending *Open(const std::string &token, qzErr &err);
  // The last fragment index held without a gap from 0; -1 for none.
  int HeldWithoutGap(const char *md5, int32_t size, bool &failed);
  bool IsStored(const char *md5, bool &failed);
  qzErr StoreModule(const char *md5, int32_t size, const std::vector<char> &bytes);

  CEasySqlite &store_;
  const Options &options_;
  const Accounts &accounts_;
  std::map<int32_t, Pending> pending_;  // account id -> its open submit
};

}  // namespace devserver
