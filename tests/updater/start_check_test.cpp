// The update mode's parameter checks and the version request built from the
// host record.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/text_cut.h"
#include "updater/version_check.h"

namespace start_check_test {
namespace {

// A start record that CheckUpdateStart accepts, as the "good" case shows; each case below changes
// one field of a fresh copy, so a failing case points at that one field. ipc_mem_size is 0x100000
// (1 MiB) because a size of 0 is refused.
QZUpdateStart GoodStart() {
  QZUpdateStart start{};
  CopyCut(start.login, "alice");
  CopyCut(start.project, "demo");
  CopyCut(start.version, "1.2");
  CopyCut(start.iden_prog, "box-1");
  CopyCut(start.ipc_srv, "ipc-demo");
  start.ipc_mem_size = 0x100000;
  CopyCut(start.instance_mutex, "updater-demo");
  start.mode = UDP_MODE_UPDATE;
  return start;
}

// A host record that agrees with GoodStart on login, project, version and iden_prog and fills
// every field CheckHostRecord requires; the pid 4242 only needs to be nonzero, since a pid of 0 is
// refused.
QZHostProgram GoodHost() {
  QZHostProgram host{};
  CopyCut(host.login, "alice");
  CopyCut(host.project, "demo");
  CopyCut(host.version, "1.2");
  CopyCut(host.iden_prog, "box-1");
  CopyCut(host.work_dir, "/srv/host");
  CopyCut(host.path_host_bin, "/srv/host/bin/host");
  CopyCut(host.dir_host_bin, "/srv/host/bin");
  host.path_abs_cur_tovix_dll = "/srv/host/bin/libtovix.so";
  host.host_process_id = 4242;
  CopyCut(host.host_process_name, "host");
  CopyCut(host.md5_last_tovix_md5, "0123456789ABCDEF0123456789ABCDEF");
  CopyCut(host.srv_kvl_address, "127.0.0.1:9000");
  host.url_download_frag = "http://127.0.0.1:9001/frag";
  return host;
}

// One table row: name labels the failure message, change edits a fresh GoodStart copy, and passes
// is the result CheckUpdateStart must give after that edit.
struct StartCase {
  const char *name;
  std::function<void(QZUpdateStart &)> change;
  bool passes;
};

TEST(CheckUpdateStart, RequiredFields) {
  const StartCase cases[] = {
      {"good", [](QZUpdateStart &) {}, true},
      {"no login", [](QZUpdateStart &s) { s.login[0] = '\0'; }, false},
      {"no project", [](QZUpdateStart &s) { s.project[0] = '\0'; }, false},
      {"no version", [](QZUpdateStart &s) { s.version[0] = '\0'; }, false},
      {"no ipc_srv", [](QZUpdateStart &s) { s.ipc_srv[0] = '\0'; }, false},
      {"no instance_mutex", [](QZUpdateStart &s) { s.instance_mutex[0] = '\0'; }, false},
      {"ipc_mem_size 0", [](QZUpdateStart &s) { s.ipc_mem_size = 0; }, false},
      // Not among the required fields: the host record's check compares it.
      {"no iden_prog", [](QZUpdateStart &s) { s.iden_prog[0] = '\0'; }, true},
  };
  // Each case builds its own GoodStart, so the edits never add up and exactly one field differs
  // from the good record.
  for (const StartCase &c : cases) {
    QZUpdateStart start = GoodStart();
    c.change(start);
    EXPECT_EQ(updater::CheckUpdateStart(start), c.passes) << c.name;
  }
}

struct HostCase {
  const char *name;
  std::function<void(QZHostProgram &)> change;
  bool passes;
};

// The host record must equal the start on the four identity fields, and the comparison is
// case-sensitive: "Alice" against "alice" fails.
TEST(CheckHostRecord, MatchesTheStartAndHasEveryRequiredField) {
  const HostCase cases[] = {
      {"good", [](QZHostProgram &) {}, true},
      {"login differs in case", [](QZHostProgram &h) { CopyCut(h.login, "Alice"); }, false},
      {"other project", [](QZHostProgram &h) { CopyCut(h.project, "demo2"); }, false},
      {"other version", [](QZHostProgram &h) { CopyCut(h.version, "1.3"); }, false},
      {"other iden_prog", [](QZHostProgram &h) { CopyCut(h.iden_prog, "box-2"); }, false},
      {"no work_dir", [](QZHostProgram &h) { h.work_dir[0] = '\0'; }, false},
      {"no path_host_bin", [](QZHostProgram &h) { h.path_host_bin[0] = '\0'; }, false},
      {"no path_abs_cur_tovix_dll", [](QZHostProgram &h) { h.path_abs_cur_tovix_dll.clear(); },
       false},
      {"no host_process_name", [](QZHostProgram &h) { h.host_process_name[0] = '\0'; }, false},
      {"no md5_last_tovix_md5", [](QZHostProgram &h) { h.md5_last_tovix_md5[0] = '\0'; }, false},
      {"no srv_kvl_address", [](QZHostProgram &h) { h.srv_kvl_address[0] = '\0'; }, false},
      {"no url_download_frag", [](QZHostProgram &h) { h.url_download_frag.clear(); }, false},
      {"pid 0", [](QZHostProgram &h) { h.host_process_id = 0; }, false},
  };
  // The start stays fixed for every case; only the host side is changed, so each failure belongs
  // to the host record alone.
  const QZUpdateStart start = GoodStart();
  for (const HostCase &c : cases) {
    QZHostProgram host = GoodHost();
    c.change(host);
    EXPECT_EQ(updater::CheckHostRecord(start, host), c.passes) << c.name;
  }
}

TEST(VersionRequest, TakesEachHostTextIntoItsFieldWhole) {
  QZHostProgram host = GoodHost();
  // Every field at its full width, each with its own letter, so a swap or a
  // cut shows.
  CopyCut(host.project, std::string(63, 'p'));
  CopyCut(host.login, std::string(31, 'l'));
  CopyCut(host.version, std::string(31, 'v'));
  CopyCut(host.iden_prog, std::string(63, 'i'));

  // The request's fields have other names than the host's: version goes to local_ver and iden_prog
  // to prg_iden, so each is checked by its own letter.
  const kvUdpGetLastVer request = updater::VersionRequest(host);
  EXPECT_EQ(std::string(request.project), std::string(63, 'p'));
  EXPECT_EQ(std::string(request.login), std::string(31, 'l'));
  EXPECT_EQ(std::string(request.local_ver), std::string(31, 'v'));
  EXPECT_EQ(std::string(request.prg_iden), std::string(63, 'i'));
}

}  // namespace
}  // namespace start_check_test
