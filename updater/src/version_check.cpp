// The start and host record checks, the host's module list, the version
// request and the version check's judgement of the server's answers.
#include "updater/version_check.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tovix.h"
#include "check_support.h"
#include "common/easy_http.h"
#include "common/paths.h"
#include "common/text_cut.h"
#include "easy_config.h"
#include "easy_xml.h"

namespace updater {

std::unique_ptr<IEasyXML> NewXmlObject(IStrovaRoot *root) {
  IEasyXML *xml = nullptr;
  if (!root || !NewEasyXML(root, &xml)) return nullptr;
  return std::unique_ptr<IEasyXML>(xml);
}

// Measures the text with a first vsnprintf into no buffer, then formats a copy of the arguments
// into a buffer one byte longer for the terminator and trims that byte off. The first pass uses up
// args, so the copy is needed. A format that yields nothing or fails is logged as an empty line.
// For example, "new file: '%s'" with "a" needs 13 characters, is written into 14 and is kept as
// 13.
void LogLine(const CheckLog &log, bool error, const char *format, ...) {
  if (!log) return;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int needed = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string line;
  if (needed > 0) {
    line.resize(static_cast<size_t>(needed) + 1);
    vsnprintf(line.data(), line.size(), format, again);
    line.resize(static_cast<size_t>(needed));
  }
  va_end(again);
  log(error, line);
}

// Only iden_prog may be empty; every other text field must be set and ipc_mem_size must not be
// zero.
bool CheckUpdateStart(const QZUpdateStart &start) {
  return start.login[0] && start.project[0] && start.version[0] && start.ipc_srv[0] &&
         start.instance_mutex[0] && start.ipc_mem_size != 0;
}

// The identity fields must equal the start's exactly, case included. The host's paths, process,
// MD5 and addresses must also be present.
bool CheckHostRecord(const QZUpdateStart &start, const QZHostProgram &host) {
  return strcmp(host.login, start.login) == 0 && strcmp(host.project, start.project) == 0 &&
         strcmp(host.version, start.version) == 0 && strcmp(host.iden_prog, start.iden_prog) == 0 &&
         host.work_dir[0] && host.path_host_bin[0] && !host.path_abs_cur_tovix_dll.empty() &&
         host.host_process_name[0] && host.md5_last_tovix_md5[0] && host.srv_kvl_address[0] &&
         host.host_process_id != 0 && !host.url_download_frag.empty();
}

// A null folder is joined as an empty one; an empty result is what CombinePath gives for an
// over-long path.
std::string HostModulesPath(const char *dir_host_bin) {
  return CombinePath(dir_host_bin ? dir_host_bin : "", "host_modules.md5");
}

// A missing XML object, a missing file and an unreadable file all give an empty list, the same as
// a host with no modules.
std::vector<QZHostModMD5> LoadHostModules(IStrovaRoot *root, const std::string &path) {
  const std::unique_ptr<IEasyXML> prototype = NewXmlObject(root);
  if (!prototype) return {};
  CEasyConfig<QZHostModMD5_s> holder("QZHostModMD5_s", prototype.get(), root);
  if (!holder.LoadFile(path.c_str())) return {};
  return std::move(holder.GetRecord().vec_md5);
}

kvUdpGetLastVer VersionRequest(const QZHostProgram &host) {
  kvUdpGetLastVer request{};
  CopyCut(request.project, host.project);
  CopyCut(request.login, host.login);
  CopyCut(request.local_ver, host.version);
  CopyCut(request.prg_iden, host.iden_prog);
  return request;
}

namespace {

ModuleSort Failed(int outcome, int last_error) {
  ModuleSort sort;
  sort.outcome = outcome;
  sort.last_error = last_error;
  return sort;
}

}  // namespace

// The answer is judged in order: no answer, wrong class, server error, no description address,
// fetch, HTTP status, parse, then sorting. kVerNetworkProblem marks a failure that asking again
// may cure; kVerError marks one it cannot.
ModuleSort CheckVersion(IStrovaRoot *root, const md::md_object &answer, const QZHostProgram &host,
                        const std::vector<QZHostModMD5> &old_list, rscProject *description,
                        const CSocketCancel *cancel, const CheckLog &log) {
  if (!description) return Failed(kVerError, QZE_INVALID_PARAMTER);
  if (!answer.cls || !answer.obj) {
    LogLine(log, true, "no answer to the version check");
    return Failed(kVerNetworkProblem, 0);
  }
  if (answer.cls != &md::class_of<kvUdpGetLastVerResp>()) {
    LogLine(log, true, "the version check was answered with a %s", answer.cls->name);
    return Failed(kVerError, QZE_BAD_RESPONSE);
  }
  const auto &resp = *static_cast<const kvUdpGetLastVerResp *>(answer.obj);
  if (resp.err.code != 0) {
    LogLine(log, true, "the version check was answered with error %d", resp.err.code);
    return Failed(kVerError, resp.err.code);
  }
  const char *url = resp.url_rsc_prj_xml.c_str();
  // Asking again cannot bring an address the server did not send.
  if (!*url) {
    LogLine(log, true, "the version check's answer names no description");
    return Failed(kVerError, QZE_BAD_DATA_IN_URL);
  }

  CEasyHttp http(root);
  http.SetMaxBodySize(kDescriptionMaxBytes);
  http.SetCancel(cancel);
  std::vector<char> body;
  if (!http.Get(url, body)) {
    if (http.BodyOverLimit()) {
      LogLine(log, true, "description '%s' is larger than %zu bytes", url, kDescriptionMaxBytes);
      return Failed(kVerError, QZE_BAD_DATA_IN_URL);
    }
    LogLine(log, true, "description '%s' could not be fetched", url);
    return Failed(kVerNetworkProblem, 0);
  }
  const int status = http.GetResponse().status;
  // For example, 404 gives kVerError, while 408, 429, 503 or a 3xx left unfollowed gives
  // kVerNetworkProblem.
  if (status < 200 || status > 299) {
    LogLine(log, true, "description '%s' was answered with HTTP status %d", url, status);
    // A refusal of the request itself (missing, forbidden ...) stays so when
    // asked again; a time-out, a busy or a troubled server may not.
    if (status >= 400 && status <= 499 && status != 408 && status != 429) {
      return Failed(kVerError, QZE_BAD_DATA_IN_URL);
    }
    return Failed(kVerNetworkProblem, 0);
  }

  const std::unique_ptr<IEasyXML> prototype = NewXmlObject(root);
  CEasyConfig<rscProject> holder("rscProject", prototype.get(), root);
  // An empty body is refused before parsing; the size is passed as an int to LoadText.
  if (body.empty() || !holder.LoadText(body.data(), static_cast<int>(body.size()))) {
    LogLine(log, true, "description '%s' is not an rscProject document", url);
    return Failed(kVerError, QZE_BAD_DATA_IN_URL);
  }
  *description = std::move(holder.GetRecord());
  // The sort's module pointers point into description->vec_resouce, which SortModules may also
  // upper-case, so description must outlive the result and stay unchanged.
  return SortModules(*description, host, old_list, log);
}

}  // namespace updater
