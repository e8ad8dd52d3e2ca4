// Helpers of the service library's tests: the library's root with every
// package registered, records as kvl lines and back, and a start record.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/md_object.h"
#include "datamodel/db_manager.h"
#include "datamodel/packages.h"
#include "easy_kvl.h"
#include "easy_xml.h"
#include "service_imp.h"
#include "strova/metadata.h"
#include "strova/root.h"
#include "strova_root.h"
#include "test_clock.h"
#include "tovix.h"

namespace servicetest {

// The library's root, with all packages registered (answers decode through
// it; registering again is refused and harmless).
inline IStrovaRoot *Root() {
  IStrovaRoot *root = service::Root();
  static const bool registered = [root] {
    IMetaDataManager *metadata = root ? root->GetMetaDataManager() : nullptr;
    for (const md::md_package *package : datamodel::Packages()) {
      if (metadata && !metadata->FindPackage(package->name)) metadata->RegisterPackage(package);
    }
    return true;
  }();
  (void)registered;
  return root;
}

// A root of its own on a test clock standing at now, with all packages
// registered: for tests that check the times the code writes. A process
// makes at most one root (the XML layer keeps the first it meets).
inline IStrovaRoot *NewRootWithPackages(time_t now) {
  testsupport::OwnedTestClock clock = testsupport::MakeTestClock(now);
  IStrovaRoot *root = std::make_unique<CStrovaRoot>(std::move(clock.owner)).release();
  IMetaDataManager *metadata = root->GetMetaDataManager();
  for (const md::md_package *package : datamodel::Packages()) {
    EXPECT_TRUE(metadata && metadata->RegisterPackage(package)) << package->name;
  }
  return root;
}

// The roots below default to the library's: a test on a root of its own
// passes that one.
inline std::unique_ptr<IEasyXML> NewXml(IStrovaRoot *root = Root()) {
  IEasyXML *raw = nullptr;
  if (!NewEasyXML(root, &raw)) return nullptr;
  return std::unique_ptr<IEasyXML>(raw);
}

// The record as kvl text, without a line end.
template <class R>
std::string KvlText(const R &record, IStrovaRoot *root = Root()) {
  const std::unique_ptr<IEasyXML> xml = NewXml(root);
  CEasyKvl writer(xml.get());
  const char *text = writer.Encode({&md::class_of<R>(), const_cast<R *>(&record)});
  return text ? text : "";
}

// The record as the line a server sends (LF included).
template <class R>
std::string KvlLine(const R &record) {
  return KvlText(record) + "\n";
}

// The record a kvl text decodes to; false unless it is an R.
template <class R>
bool FromKvl(std::string text, R *out, IStrovaRoot *root = Root()) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const std::unique_ptr<IEasyXML> xml = NewXml(root);
  CEasyKvl reader(xml.get());
  md::md_object rec;
  md::md_object_guard release(&rec);
  reader.Decode(&rec, root, text.data(), static_cast<int>(text.size()));
  return rec.cls == &md::class_of<R>() && rec.cls->copy_record(out, rec.obj);
}

inline tvx_start_param StartParam(const char *login = "alice", const char *project = "demo",
                                  const char *version = "1.2", const char *iden = "box-1") {
  tvx_start_param param{};
  snprintf(param.login, sizeof param.login, "%s", login);
  snprintf(param.project, sizeof param.project, "%s", project);
  snprintf(param.version, sizeof param.version, "%s", version);
  snprintf(param.iden_prog, sizeof param.iden_prog, "%s", iden);
  return param;
}

// The server address of this process's service.
inline void SetServer(const std::string &address) {
  setenv("TOVIX_KVL_SERVER", address.c_str(), 1);
}

// The queued records of class R, oldest first; every row stays queued.
template <class R>
std::vector<R> QueuedIn(DBManager *db) {
  std::vector<R> records;
  std::vector<int64_t> ids;
  md::md_object rec;
  int64_t id = 0;
  while (db && db->GetNextKvlCmd(&rec, &id)) {
    md::md_object_guard release(&rec);
    ids.push_back(id);
    R record{};
    if (rec.cls == &md::class_of<R>() && rec.cls->copy_record(&record, rec.obj)) {
      records.push_back(record);
    }
  }
  for (int64_t taken : ids) db->ResetKvlCmd(taken);
  return records;
}

}  // namespace servicetest
