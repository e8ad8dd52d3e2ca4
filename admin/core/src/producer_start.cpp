// The producer machine's start-up steps, the introduction to the server, the
// result handlers that steer the graph, the shut-down path and the fixed
// handlers; and the program's orderly end.
#include <cstring>
#include <memory>
#include <string>

#include "admin/gdiplus_init.h"
#include "admin/secret_file.h"
#include "admin/worker_gate.h"
#include "common/easy_socket.h"
#include "common/machine_id.h"
#include "common/md_text.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/text_cut.h"
#include "md_packages/gui_src.h"
#include "md_packages/qz_admin.h"
#include "md_packages/qz_database.h"
#include "md_packages/qz_protocol.h"
#include "producer_impl.h"
#include "strova/metadata.h"
#include "strova/root.h"

namespace producer {

namespace {

CBizProducerMain::Impl &State(CBizFABase *owner) {
  return Machine(owner).State();
}

int TargetNode(CBizFABase *owner) {
  return State(owner).fa.GetTargetNode();
}

int Result(bool ok) {
  return ok ? op_true : op_false;
}

constexpr const char *kUserIndexTable = "tb_user_idx";

}  // namespace

// ---- Result handlers --------------------------------------------------------------

int OnOpTrue(CBizFABase *owner, intptr_t) {
  return OpTrueNext(TargetNode(owner));
}

int OnOpFalse(CBizFABase *owner, intptr_t) {
  return OpFalseNext(TargetNode(owner));
}

int OnRetOk(CBizFABase *owner, intptr_t) {
  return RetOkNext(TargetNode(owner));
}

int OnRetError(CBizFABase *owner, intptr_t) {
  return RetErrorNext(TargetNode(owner));
}

int OnRetCancel(CBizFABase *owner, intptr_t) {
  return RetCancelNext(TargetNode(owner));
}

// ---- Start-up steps 1-10 ----------------------------------------------------------

int OnInitProgram(CBizFABase *owner, intptr_t) {
  CBizProducerMain::Impl &m = State(owner);
  if (!CEasySocket::Startup()) return op_false;
  if (!m.user_idx.IsOpen() &&
      !m.user_idx.Open(kUserIndexStore, /*create=*/true, /*read_only=*/false, /*memory=*/false)) {
    Machine(owner).LogError("cannot open '%s'", kUserIndexStore);
    return op_false;
  }
  const md::md_class *cls = &md::class_of<tb_user_idx>();
  if (!m.user_idx.IsTableExist(kUserIndexTable) &&
      !m.user_idx.CreateTable(kUserIndexTable, cls, md::find_fld(cls, "login"))) {
    Machine(owner).LogError("cannot create table '%s'", kUserIndexTable);
    return op_false;
  }
  return Result(CGdiplusInit::Startup(&m.gdiplus_token));
}

int OnRegisterMetadata(CBizFABase *owner, intptr_t) {
  CBizProducerMain::Impl &m = State(owner);
  IMetaDataManager *metadata = m.root ? m.root->GetMetaDataManager() : nullptr;
  if (!metadata) return op_false;
  // The manager refuses a package it already holds; one registered by an
  // earlier machine of this process counts.
  for (const md::md_package *package : {&qz_admin::package(), &qz_protocol::package(),
                                        &gui_src::package(), &qz_database::package()}) {
    if (metadata->FindPackage(package->name) != package && !metadata->RegisterPackage(package)) {
      Machine(owner).LogError("cannot register package '%s'", package->name);
      return op_false;
    }
  }
  return op_true;
}

int OnLoadRootConfig(CBizFABase *owner, intptr_t) {
  CBizProducerMain::Impl &m = State(owner);
  // GetFullPath gives nothing wider than 1023 characters.
  const std::string path = GetFullPath(kRootConfigPath);
  if (path.empty() || !m.root_config.LoadFile(path.c_str())) {
    Machine(owner).LogError("cannot load the root configuration '%s'", path.c_str());
    return op_false;
  }
  return op_true;
}

int OnChkRootConfig(CBizFABase *owner, intptr_t) {
  CBizProducerMain::Impl &m = State(owner);
  const QZAdminConfig &config = m.root_config.GetRecord();
  if (config.version[0] == '\0' || config.url_qz_website.empty() || config.url_qz_api.empty() ||
      config.xml_user.empty()) {
    Machine(owner).LogError("the root configuration lacks a required field");
    return op_false;
  }
  m.config = &config;
  return op_true;
}

int OnChkOneInstance(CBizFABase *owner, intptr_t) {
  CBizProducerMain::Impl &m = State(owner);
  if (CheckSingleInstance(m.config->project, nullptr)) return op_true;
  Machine(owner).LogError("another instance runs for '%s'", m.config->project);
  return op_false;
}

int OnStartTovixMod(CBizFABase *owner, intptr_t) {
  CBizProducerMain &machine = Machine(owner);
  CBizProducerMain::Impl &m = machine.State();
  return Result(StartTovixModule(m.tovix, *m.config, &machine, &machine));
}

int OnBuildRunCtx(CBizFABase *owner, intptr_t) {
  CBizProducerMain &machine = Machine(owner);
  CBizProducerMain::Impl &m = machine.State();
  g_AdminConfig = m.config;
  g_ProducerMain = &machine;
  g_TovixHost = &m.tovix;
  g_ReqDatResult = &ProgramReqDatResult();
  g_EventHub = &CEventHub::Instance();
  return op_true;
}

int OnLoadGuiXml(CBizFABase *owner, intptr_t) {
  CBizProducerMain::Impl &m = State(owner);
  if (!m.gui.LoadFile(m.config->xml_users_gui.c_str()) &&
      !m.gui.LoadFile(m.config->xml_default_gui.c_str())) {
    Machine(owner).LogError("cannot load the GUI file '%s' nor '%s'",
                            m.config->xml_users_gui.c_str(), m.config->xml_default_gui.c_str());
    return op_false;
  }
  // A column's index is its place in its list.
  for (QZListCtrl &list : m.gui.GetRecord().vec_lst_ctrl) {
    int index = 0;
    for (ListColumn &column : list.vec_col) column.index = index++;
  }
  return op_true;
}

int OnMkDirs(CBizFABase *owner, intptr_t) {
  CBizProducerMain::Impl &m = State(owner);
  for (const std::string &folder : m.config->vec_mk_dir) {
    if (!MakeDirs(folder)) {
      Machine(owner).LogError("cannot make the folder '%s'", folder.c_str());
      return op_false;
    }
  }
  return op_true;
}

int OnSetInitOkFlag(CBizFABase *owner, intptr_t) {
  State(owner).init_ok.store(true);
  return op_true;
}

// ---- Event 3: the login list, the start notice, the introduction -----------------

int OnLoadLoginList(CBizFABase *owner, intptr_t) {
  CBizProducerMain &machine = Machine(owner);
  CBizProducerMain::Impl &m = machine.State();
  const std::string &name = m.config->xml_login_list;
  if (name.empty()) return op_true;
  if (m.login_list.LoadFile(name.c_str())) {
    TightenSecretMode(m.login_list.GetPath());
    return op_true;
  }
  const std::string path = m.login_list.GetPath();
  if (path.empty()) return op_true;
  if (!KeepBadFile(path))
    machine.LogError("cannot keep '%s' as '%s.bad'", path.c_str(), path.c_str());
  m.login_list.GetRecord() = QZLoginList{};
  const std::unique_ptr<IEasyXML> xml(m.prototype ? m.prototype->Clone() : nullptr);
  if (!xml ||
      !SaveSecretXml(*xml, path, md::class_of<QZLoginList>(), &m.login_list.GetRecord(), false)) {
    machine.LogError("cannot write the login list '%s'", path.c_str());
  }
  return op_true;
}

int OnInitializeSucceed(CBizFABase *, intptr_t) {
  Hub().PostCode(EVT_INIT_OK);
  return has_machine_id;
}

int OnIntroduceToSrv(CBizFABase *owner, intptr_t) {
  CBizProducerMain &machine = Machine(owner);
  CBizProducerMain::Impl &m = machine.State();
  qzIntroduce request{};
  CopyCutChars(request.project, m.config->project);
  CopyCutChars(request.version, m.config->version);
  CopyCutChars(request.iden_prog, AdminMachineText());
  CopyCutChars(request.platform, GetOsName());
  // Built from one character: a literal assignment trips a false -Wrestrict
  // of the compiler.
  request.supports.assign(1, '*');
  md::md_object answer = machine.SendKvlRequest("qzIntroduce", m.config->url_introduce.c_str(),
                                                &md::class_of<qzIntroduce>(), &request);
  md::md_object_guard release(&answer);
  if (answer.cls != &md::class_of<qzIntroduceResp>() || !answer.obj) {
    machine.LogInfo("introduce to '%s': no answer", m.config->url_introduce.c_str());
    return ret_error;
  }
  m.session.introduce = *static_cast<const qzIntroduceResp *>(answer.obj);
  const int srv_ret = m.session.introduce.srv_ret;
  machine.LogInfo("introduce to '%s': srv_ret %d", m.config->url_introduce.c_str(), srv_ret);
  switch (srv_ret) {
    case QZE_ITR_OK:
      return ret_ok;
    case QZE_ITR_DELAY:
    case QZE_ITR_ASSIGN:
      return ret_warning;
    default:
      return ret_error;
  }
}

// The pause between introductions watches the stop flag: once it is set the
// start-up thread's run ends here.
int OnSleepForConn(CBizFABase *owner, intptr_t) {
  CBizProducerMain::Impl &m = State(owner);
  return SleepWatchingStop(m, m.retry_pause_ms.load()) ? introduce_to_srv : 0;
}

// ---- Logged in, shut-down ---------------------------------------------------------

int OnAddEvePrjOper(CBizFABase *owner, intptr_t) {
  State(owner).fa.QueueEvent(update_operation, 0);
  return 0;
}

int OnIsShutdown(CBizFABase *owner, intptr_t) {
  return Result(StopRequested(State(owner)));
}

int OnShutDownProgram(CBizFABase *owner, intptr_t) {
  CBizProducerMain::Impl &m = State(owner);
  CGdiplusInit::Shutdown(m.gdiplus_token);
  m.gdiplus_token = 0;
  return clean_program;
}

int OnCleanProgram(CBizFABase *owner, intptr_t) {
  CleanTovixModule(State(owner).tovix);
  return close_gui;
}

}  // namespace producer

void EndProducerMachine(CBizProducerMain *machine) {
  if (!machine) return;
  RequestProgramStop(machine->GetQuickAccess());
  // A worker not yet let in never comes; one let in is waited for.
  machine->WorkerGate()->Close();
  {
    // Waits for a run in progress: with the stop requested a start-up run
    // ends at its next pause. The entry operations below take the same
    // (re-entrant) lock and no run is in progress, so they are never busy
    // here.
    plat::CsLock lock(machine->MachineLock().Section());
    if (machine->Automaton().GetCurNode() == producer::kNodeIdle) {
      // With the stop flag set the log-out ends at node 4.
      machine->LogOut();
    }
    if (machine->Automaton().GetCurNode() == producer::kNodeShutDown) machine->ShutDownProgram();
    if (machine->Automaton().GetCurNode() == producer::kNodeClosed) machine->Stop();
  }
  machine->Destroy();
}
