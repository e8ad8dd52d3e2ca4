// The update mode's checks before the download: the start parameters and the
// host record, the host's module list, the kvl exchange of the version check,
// the sorting of a published version's modules into new, changed and
// unchanged, and the notices that tell the host (through its service
// library's IPC server) what was found. The live update machine's handlers
// call these and turn their results into its ids; everything here runs
// without a machine, so tests and the benchmark call it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/md_object.h"
#include "md_packages/qz_internal_msg.h"
#include "md_packages/qz_protocol.h"
#include "md_packages/qz_updater.h"

class CEasyIpc;
class CSocketCancel;
class IEasyXML;
class IStrovaRoot;

namespace updater {

// Result ids of the version check (the machine's own ids).
enum : int {
  kVerNetworkProblem = 28,  // ver_network_prbm
  kVerError = 29,           // ver_error
  kVerLast = 30,            // ver_last
  kVerDirectReplace = 31,   // ver_direct_replace
  kVerCloseReplace = 32,    // ver_close_replcae
};

// The longest kvl answer line taken, in bytes; a longer one is no answer.
inline constexpr int kKvlAnswerMaxBytes = 0xFFFF;
// The largest project description fetched, in bytes (after inflating).
inline constexpr size_t kDescriptionMaxBytes = size_t{64} << 20;

// True when login, project, version, ipc_srv and instance_mutex are not empty
// and ipc_mem_size is not 0.
bool CheckUpdateStart(const QZUpdateStart &start);

// True when the host record's login, project, version and iden_prog equal the
// start parameters' (exactly), its work_dir, path_host_bin,
// path_abs_cur_tovix_dll, host_process_name, md5_last_tovix_md5,
// srv_kvl_address and url_download_frag are not empty and host_process_id is
// not 0.
bool CheckHostRecord(const QZUpdateStart &start, const QZHostProgram &host);

// dir_host_bin joined with "host_modules.md5"; the one place that names the
// host's module list.
std::string HostModulesPath(const char *dir_host_bin);

// The module list at path read as a QZHostModMD5_s document; empty when the
// file is missing, does not parse or holds another record.
std::vector<QZHostModMD5> LoadHostModules(IStrovaRoot *root, const std::string &path);

// One kvl exchange on a connection of its own to address ("host:port"): the
// preface, the request's kvl text and CR LF, then one answer line of at most
// kKvlAnswerMaxBytes decoded into a record of the class it names (a longer
// line is refused, never cut). Each wait ends after timeout_ms, or at once
// when cancel (may be null) is set. The socket is closed on every path. A
// null object on any failure; the caller releases the answer.
md::md_object RequestKvlOnce(IStrovaRoot *root, const char *address, const md::md_class *cls,
                             const void *record, int timeout_ms, const CSocketCancel *cancel);

// The modules of a published version sorted against the host's folder.
struct ModuleSort {
  int outcome = kVerLast;  // kVerLast, kVerDirectReplace, kVerCloseReplace or kVerError
  int last_error = 0;      // a QZE_ code when the outcome is kVerError
  std::vector<const rscModule *> new_modules;      // into the description, in its order
  std::vector<const rscModule *> updated_modules;  // likewise
  // With b_md5_local_file, the host module list as the files are: each
  // published module (history ones aside) whose target has its published
  // MD5, in the description's order; and whether old_list disagrees with
  // that for some published module (see SortModules).
  std::vector<QZHostModMD5> list_as_found;
  bool list_disagrees = false;
};

// Sorts description's modules: those whose MD5 is in the host's library or
// updater history are skipped; a target (dir_host_bin joined with
// path_in_target) that does not exist is new; one whose MD5 (of the file when
// b_md5_local_file, else of old_list's entry of that module) differs is
// updated; a module marked RSC_CLOSE_REPLACE among them asks for the close
// path. A module with a target outside the host folder, an MD5 that is not 32
// hexadecimal digits or a negative size makes the description bad data
// (kVerError, QZE_BAD_DATA_IN_URL) before any module is decided. A file
// that cannot be read differs; an existing empty file has the MD5 of no
// bytes. MD5 texts are compared without regard to case, the histories
// searched so too. Each decision goes to log as "new file: '%s'", "updated
// file: '%s'" or "unchanged file: '%s'" (the target's path); a refused module
// as one error line naming it (error = true). Unless the description was
// refused, its MD5 texts are upper case when this returns.
// With b_md5_local_file the list is judged too: old_list agrees for a
// published module whose target has the published MD5 when it names the
// module once with that MD5, and for any other when it does not name it or
// names it once with the target's own MD5; any other case disagrees.
ModuleSort SortModules(rscProject &description, const QZHostProgram &host,
                       const std::vector<QZHostModMD5> &old_list,
                       const std::function<void(bool error, const std::string &line)> &log);

// The version check after the kvl answer: judges the answer (none:
// kVerNetworkProblem; another class: QZE_BAD_RESPONSE; a nonzero err.code:
// that code; an empty url_rsc_prj_xml: QZE_BAD_DATA_IN_URL, since asking
// again cannot help), fetches the description from url_rsc_prj_xml (at most
// kDescriptionMaxBytes, cancellable), reads it as rscProject into
// *description and sorts its modules. A failed fetch or an answer whose
// status is 408, 429 or outside 2xx and 4xx is a network problem
// (kVerNetworkProblem, retried by the machine); any other 4xx, and a body
// over the maximum, empty or not an rscProject document, is bad data
// (kVerError, QZE_BAD_DATA_IN_URL). *description is replaced only
// once a body reads as rscProject, and the lists point into it. Failures go
// to log as error lines.
ModuleSort CheckVersion(IStrovaRoot *root, const md::md_object &answer, const QZHostProgram &host,
                        const std::vector<QZHostModMD5> &old_list, rscProject *description,
                        const CSocketCancel *cancel,
                        const std::function<void(bool error, const std::string &line)> &log);

// The request of the version check, filled from the host record.
kvUdpGetLastVer VersionRequest(const QZHostProgram &host);

// The param of IPC_MSG_NEW_VERSION: a QZVerionFeature record (project and
// version cut to their widths, the description's features and bind bytes,
// copies of the new modules, then of the updated ones) as XML text in
// attribute form, written by a clone of prototype. Empty when it cannot be
// written.
std::string NewVersionParam(IEasyXML &prototype, const rscProject &description,
                            const std::vector<const rscModule *> &new_modules,
                            const std::vector<const rscModule *> &updated_modules);

// One notice to the host: a QZIpcMsg {++*counter, msg, param} as kvl text
// through ipc.Request with timeout_sec, the reply read as kvl text and freed.
// A notice too long for the area the serving side reads is not sent and
// counts as no reply.
struct NoticeReply {
  bool replied = false;  // some text came back
  bool is_msg = false;   // it read as a QZIpcMsg
  int msg = 0;           // the reply's msg when is_msg
};
NoticeReply SendNotice(IStrovaRoot *root, CEasyIpc &ipc, int32_t *counter, int msg,
                       const std::string &param, int timeout_sec);

}  // namespace updater
