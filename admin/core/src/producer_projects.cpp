// The producer's project operations: creating a project (the creation
// dialog's entries checked, the folder made, the request sent), opening a
// project's update dialog, deleting a project and granting a version's
// automatic update to programs. Deletion and grant refresh the local list
// from the server whatever their outcome.
//
// The creation folder: a separator is appended when the text ends in neither
// '/' nor '\\', then the text is made absolute; a folder that does not fit
// the request's field (511 bytes) is refused like one that cannot be made,
// because a cut folder would name another one.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "admin/user_port.h"
#include "common/paths.h"
#include "common/text_cut.h"
#include "producer_impl.h"

namespace producer {
namespace {

// Ends a fixed text field within its size on a whole character, so a field
// that came full from outside is still one text.
template <size_t N>
void EndOnCharacter(char (&field)[N]) {
  field[Utf8CutLength(field, strnlen(field, N), N - 1)] = '\0';
}

// The user's message box with an OK button, captioned as the program.
void ShowNotice(CBizProducerMain::Impl &m, IAdminUserPort &port, const std::string &text) {
  const std::string caption = m.config ? m.config->caption : std::string();
  port.ShowMessage(text, caption, PortButtons::kOk);
}

// The first refusal of the creation entries, or nothing when all pass.
std::optional<std::string> RefuseEntries(CBizProducerMain::Impl &m,
                                         const qzCreateProject &request) {
  if (!request.project[0]) return "项目名不能为空";
  if (!request.prj_local_dir[0]) return "项目路径不能为空";
  if (!request.platform[0]) return "平台不能为空";
  if (FindProjectIn(m, request.project)) {
    return std::string("项目 '") + request.project + "' 已经存在";
  }
  return std::nullopt;
}

// The answer of type Resp to a request, or nothing.
template <class Resp, class Req>
std::optional<Resp> Ask(CBizProducerMain::Impl &m, const char *command, const Req &request) {
  const char *url = m.config ? m.config->url_qz_api.c_str() : "";
  md::md_object answer = m.self->SendKvlRequest(command, url, &md::class_of<Req>(), &request);
  const md::md_object_guard release(&answer);
  if (!answer.obj || answer.cls != &md::class_of<Resp>()) return std::nullopt;
  return *static_cast<const Resp *>(answer.obj);
}

// Delete and grant: the server's code is the block's result (op_true, also
// for a nonzero code); without a usable answer QZE_BAD_RESPONSE and op_false.
template <class Resp, class Req>
int SendForResult(CBizProducerMain::Impl &m, const char *command, const Req &request, int *result) {
  const std::optional<Resp> resp = Ask<Resp>(m, command, request);
  if (result) *result = resp ? resp->err.code : QZE_BAD_RESPONSE;
  return resp ? op_true : op_false;
}

}  // namespace

int OnPopDlgCreatePrj(CBizFABase *owner, intptr_t) {
  CBizProducerMain::Impl &m = Machine(owner).State();
  IAdminUserPort *port = m.port.load();
  if (!port) return ret_cancel;
  std::optional<qzCreateProject> answer = port->AskCreateProject(m.session.new_project);
  if (!answer) return ret_cancel;
  qzCreateProject &request = m.session.new_project;
  request = *answer;
  EndOnCharacter(request.project);
  EndOnCharacter(request.prj_local_dir);
  EndOnCharacter(request.platform);
  EndOnCharacter(request.comment);
  if (const std::optional<std::string> refusal = RefuseEntries(m, request)) {
    ShowNotice(m, *port, *refusal);
    return ret_error;
  }
  std::string folder = request.prj_local_dir;
  if (folder.back() != '/' && folder.back() != '\\') folder += '/';
  const std::string full = GetFullPath(folder);
  const bool fits = !full.empty() && full.size() < sizeof request.prj_local_dir;
  if (fits) CopyCutChars(request.prj_local_dir, full);
  if (!fits || !MakeDirs(full)) {
    ShowNotice(m, *port, "创建路径 '" + (full.empty() ? folder : full) + "' 失败");
    return ret_error;
  }
  return ret_ok;
}

int OnExcCreatePrj(CBizFABase *owner, intptr_t) {
  CBizProducerMain &machine = Machine(owner);
  CBizProducerMain::Impl &m = machine.State();
  const std::optional<qzCreateProjectResp> resp =
      Ask<qzCreateProjectResp>(m, "qzCreateProject", m.session.new_project);
  if (!resp || resp->err.code != QZE_OK) {
    Hub().PostCode(EVT_ADD_PROJECT_FAILED);
    return op_false;
  }
  QZProject project{};
  project.id = resp->project_id;
  CopyCutChars(project.project, m.session.new_project.project);
  project.prj_local_dir = m.session.new_project.prj_local_dir;
  const time_t now = Now(m);
  project.t_create = static_cast<decltype(project.t_create)>(now);
  project.t_last_update = project.t_create;
  {
    std::lock_guard<std::mutex> lock(m.data_mutex);
    m.session.user.vec_prj.push_back(project);
    m.session.cur_project = project.project;
    m.session.new_project = qzCreateProject{};
  }
  // The server holds the project; a local file that cannot be written is
  // made again from the server's list at the next refresh.
  machine.SaveUserSettings();
  Hub().PostCode(EVT_ADD_PROJECT_OK);
  return op_true;
}

int OnUpdateOperation(CBizFABase *owner, intptr_t param) {
  CBizProducerMain::Impl &m = Machine(owner).State();
  const auto *block = reinterpret_cast<const ProjectBlock *>(param);
  IAdminUserPort *port = m.port.load();
  std::string name = block && block->project ? block->project : "";
  if (name.empty() && port) {
    std::vector<std::string> names;
    for (const QZProject &project : m.session.user.vec_prj) names.emplace_back(project.project);
    name = port->AskSelectProject(names, m.session.cur_project).value_or("");
  }
  const QZProject *project = FindProjectIn(m, name.c_str());
  if (!project) return 0;
  {
    std::lock_guard<std::mutex> lock(m.data_mutex);
    m.session.cur_project = name;
  }
  if (port) port->OpenProjectUpdate(*project);
  return 0;
}

int OnDeleteProject(CBizFABase *owner, intptr_t param) {
  CBizProducerMain::Impl &m = Machine(owner).State();
  auto *block = reinterpret_cast<ProjectBlock *>(param);
  qzDeleteProject request{};
  if (block) CopyCutChars(request.project, block->project);
  return SendForResult<qzDeleteProjectResp>(m, "qzDeleteProject", request,
                                            block ? &block->result : nullptr);
}

int OnAutoUpdateToPrg(CBizFABase *owner, intptr_t param) {
  CBizProducerMain::Impl &m = Machine(owner).State();
  auto *block = reinterpret_cast<GrantBlock *>(param);
  qzAUdpToPrg request{};
  if (block) {
    CopyCutChars(request.project, block->project);
    CopyCutChars(request.version, block->version);
    if (block->reg_allow) request.reg_allow = block->reg_allow;
  }
  return SendForResult<qzAUdpToPrgResp>(m, "qzAUdpToPrg", request,
                                        block ? &block->result : nullptr);
}

}  // namespace producer
