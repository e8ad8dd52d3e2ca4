// The producer machine's construction, entry operations and the accessors
// windows use, with the helpers its handlers share.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "admin/tools.h"
#include "admin/user_port.h"
#include "common/text_cut.h"
#include "md_packages/qz_protocol.h"
#include "producer_impl.h"
#include "strova/easy_xml.h"
#include "strova/root.h"
#include "tovix.h"

// Process-wide pointers to the live machine and its parts. The destructor resets all three only
// when g_ProducerMain is this machine, so destroying another machine leaves them alone.
const QZAdminConfig *g_AdminConfig = nullptr;
CBizProducerMain *g_ProducerMain = nullptr;
CTovixHost *g_TovixHost = nullptr;

namespace {

// Builds the XML object the machine clones for requests and saves, using the root's factory. It is
// null without a root or a factory, and SendKvlRequest then returns an empty object.
IEasyXML *MakePrototype(IStrovaRoot *root) {
  IEasyXMLFactory *factory = root ? root->GetEasyXMLFactory() : nullptr;
  return factory ? factory->CreateEasyXML("") : nullptr;
}

// The parameter blocks of the entry operations: the result word first.
struct ResultBlock {
  // Handlers write their outcome here. The caller reads it only after the post has returned, so
  // the block can live on the caller's stack.
  int result = 0;
};
// The second word carries InitializeBiz's argument to the handler.
struct InitializeBlock {
  int result = 0;
  int unused = 0;
};
}  // namespace

// Members are built in declaration order, so own_prototype exists before prototype may point at
// it. A given prototype is used but not owned, and own_prototype stays null. With none given and a
// root whose factory answers, own_prototype owns the factory's object and prototype points at it.
CBizProducerMain::Impl::Impl(CBizProducerMain *machine, IStrovaRoot *framework_root,
                             IEasyXML *given_prototype)
    : self(machine),
      root(framework_root),
      quick(framework_root ? framework_root->GetQuickAccess() : nullptr),
      own_prototype(given_prototype ? nullptr : MakePrototype(framework_root)),
      prototype(given_prototype ? given_prototype : own_prototype.get()),
      fa(&producer::Desc(), producer::Handlers(), machine->MachineLock()),
      user_idx(framework_root),
      root_config("QZAdminConfig", nullptr, framework_root),
      login_list("QZLoginList", nullptr, framework_root),
      gui("QZGui", nullptr, framework_root) {}

CBizProducerMain::CBizProducerMain(IStrovaRoot *root, IEasyXML *prototype)
    : CBizFASaveAct(kClassName, &producer::Desc(), kLogMode),
      impl_(std::make_unique<Impl>(this, root, prototype)) {
  // Handlers reach the machine through the automaton's owner. Machine() casts that owner back, so
  // the owner must be set before any event is posted.
  impl_->fa.SetOwner(this);
}

// Clears the globals only when they still name this machine.
CBizProducerMain::~CBizProducerMain() {
  if (g_ProducerMain == this) {
    g_ProducerMain = nullptr;
    g_TovixHost = nullptr;
    g_AdminConfig = nullptr;
  }
}

// The machine deletes itself, so the caller must not touch it afterwards.
int CBizProducerMain::Destroy() {
  delete this;
  return 0;
}

// Machine messages are not handled here, and false reports exactly that.
bool CBizProducerMain::OnBizMsg(IBizFAMachine *, int, void *, int) {
  return false;
}

IBizFAAutomaton *CBizProducerMain::GetAutomaton() {
  return &impl_->fa;
}

CBizFAAutomaton &CBizProducerMain::Automaton() {
  return impl_->fa;
}

// ---- Entry operations ---------------------------------------------------------

bool CBizProducerMain::InitializeBiz(int unused) {
  // This call waits for another thread's run rather than failing. Success is a nonzero low byte: a
  // result of 0x100 gives false, and 0x01 gives true. When the caller is inside a run, nothing is
  // posted and the call returns false.
  InitializeBlock block;
  block.unused = unused;
  return producer::PostWaiting(*this, producer::initialize_biz, &block) &&
         (block.result & 0xff) != 0;
}

namespace {

// Runs post while holding the instance lock, unless a run holds it: another
// thread's (the lock is taken) or the caller's own. Then nothing is posted
// and false comes back at once.
template <class Post>
bool PostUnlessBusy(CBizProducerMain &machine, Post post) {
  // TryEnter never blocks, so a busy machine yields false at once instead of waiting. Entering can
  // also succeed on the thread whose own handler holds the lock. InOwnRun catches that case,
  // because a post made then could only be queued after the block had gone.
  plat::CsCore &core = machine.MachineLock().Section().Core();
  if (!core.TryEnter()) return false;
  if (producer::InOwnRun(machine)) {
    core.Leave();
    return false;
  }
  post();
  core.Leave();
  return true;
}

// Posts id with block that way: the block's result word, or
// QZE_DUPLICATE_OPERATION when busy.
template <class Block>
int PostBlockUnlessBusy(CBizProducerMain &machine, CBizFAAutomaton &fa, int id, Block &block) {
  // The result is QZE_DUPLICATE_OPERATION when busy. Otherwise it is the block's result word,
  // which stays 0 if the handler did not write it.
  const bool posted =
      PostUnlessBusy(machine, [&] { fa.PostEvent(id, reinterpret_cast<intptr_t>(&block)); });
  return posted ? block.result : QZE_DUPLICATE_OPERATION;
}

}  // namespace

bool CBizProducerMain::GuiCmdLogin() {
  ResultBlock block;
  const bool posted = PostUnlessBusy(*this, [&] {
    impl_->fa.PostEvent(producer::gui_cmd_login, reinterpret_cast<intptr_t>(&block));
  });
  // Only the low byte decides success, as in InitializeBiz.
  return posted && (block.result & 0xff) != 0;
}

int CBizProducerMain::LogOut() {
  ResultBlock block;
  return PostBlockUnlessBusy(*this, impl_->fa, producer::log_out, block);
}

bool CBizProducerMain::ShutDownProgram() {
  // This event carries no block, so there is no result to read and the return only tells whether
  // it was posted.
  return PostUnlessBusy(*this, [&] { impl_->fa.PostEvent(producer::shut_down_program, 0); });
}

int CBizProducerMain::AddProject() {
  ResultBlock block;
  return PostBlockUnlessBusy(*this, impl_->fa, producer::add_project, block);
}

// Only the pointer is stored, so the project text must stay valid until the post returns.
int CBizProducerMain::DeleteProject(const char *project) {
  producer::ProjectBlock block;
  block.project = project;
  return PostBlockUnlessBusy(*this, impl_->fa, producer::delete_project, block);
}

int CBizProducerMain::UpdateOperation(const char *project) {
  producer::ProjectBlock block;
  block.project = project;
  return PostBlockUnlessBusy(*this, impl_->fa, producer::update_operation, block);
}

int CBizProducerMain::AutoUpdateToPrg(const char *project, const char *version,
                                      const char *reg_allow) {
  producer::GrantBlock block;
  block.project = project;
  block.version = version;
  block.reg_allow = reg_allow;
  return PostBlockUnlessBusy(*this, impl_->fa, producer::auto_update_to_prg, block);
}

// ---- Port and settings --------------------------------------------------------

void CBizProducerMain::SetUserPort(IAdminUserPort *port) {
  // Atomic so handlers on other threads can load it. A null port makes the login dialog count as
  // cancelled.
  impl_->port.store(port);
}

IAdminUserPort *CBizProducerMain::GetUserPort() {
  return impl_->port.load();
}

std::shared_ptr<CWorkerGate> CBizProducerMain::WorkerGate() {
  return impl_->worker_gate;
}

// Tells whether the calling thread is inside one of this machine's runs, using the same test
// PostUnlessBusy makes.
bool CBizProducerMain::RunsOnThisThread() {
  plat::CsCore &core = MachineLock().Section().Core();
  // Taken elsewhere: the run, if any, is another thread's.
  if (!core.TryEnter()) return false;
  const bool running = producer::InOwnRun(*this);
  core.Leave();
  return running;
}

StrovaQuickAccess *CBizProducerMain::GetQuickAccess() {
  return impl_->quick;
}

void CBizProducerMain::SetRetryPauseMs(int ms) {
  // Negative pauses are clamped, so -5 becomes 0.
  impl_->retry_pause_ms.store(std::max(ms, 0));
}

CTovixHost &CBizProducerMain::TovixHost() {
  return impl_->tovix;
}

// ---- What windows read --------------------------------------------------------

bool CBizProducerMain::IsInitOk() const {
  return impl_->init_ok.load();
}

bool CBizProducerMain::IsLoggedIn() const {
  return impl_->session_id.IsSet();
}

// The session id and config are read without the lock. The project list and login are copied under
// data_mutex, since runs change them only under it.
MainViewData CBizProducerMain::GetMainViewData() {
  MainViewData view;
  view.logged_in = impl_->session_id.IsSet();
  if (const QZAdminConfig *config = impl_->config) view.caption = config->caption;
  std::lock_guard<std::mutex> lock(impl_->data_mutex);
  view.projects = impl_->session.user.vec_prj;
  view.login = impl_->session.account.login;
  return view;
}

// Returns a copy, so the caller holds no pointer into the session after the lock is released.
std::optional<QZProject> CBizProducerMain::FindProject(const char *name) {
  std::lock_guard<std::mutex> lock(impl_->data_mutex);
  const QZProject *found = producer::FindProjectIn(*impl_, name);
  if (!found) return std::nullopt;
  return *found;
}

int CBizProducerMain::GetProjectNames(std::vector<std::string> &out) {
  std::lock_guard<std::mutex> lock(impl_->data_mutex);
  out.clear();
  for (const QZProject &project : impl_->session.user.vec_prj) out.emplace_back(project.project);
  return static_cast<int>(out.size());
}

// An unknown id gives an empty string.
std::string CBizProducerMain::GetProjectName(int id) {
  std::lock_guard<std::mutex> lock(impl_->data_mutex);
  const auto it = impl_->id_names.find(id);
  return it == impl_->id_names.end() ? std::string() : it->second;
}

// Returns a pointer into the held gui record, taking the first exact name match. A null name gives
// null.
const QZListCtrl *CBizProducerMain::FindListCtrl(const char *name) const {
  if (!name) return nullptr;
  for (const QZListCtrl &list : impl_->gui.GetRecord().vec_lst_ctrl) {
    if (strcmp(list.name, name) == 0) return &list;
  }
  return nullptr;
}

const QZAdminConfig *CBizProducerMain::Config() const {
  return impl_->config;
}

// ---- For handlers and tests ---------------------------------------------------

ProducerSession &CBizProducerMain::Session() {
  return impl_->session;
}

CSessionId &CBizProducerMain::SessionId() {
  return impl_->session_id;
}

// Without a prototype nothing is sent and an empty object comes back. Callers treat a null obj as
// a network problem.
md::md_object CBizProducerMain::SendKvlRequest(const char *command, const char *url,
                                               const md::md_class *cls, const void *record,
                                               const CSocketCancel *cancel) {
  if (!impl_->prototype) return {};
  return ::SendKvlRequest(impl_->session_id, *impl_->prototype, command, url, cls, record, 0,
                          cancel);
}

// ---- Shared helpers -----------------------------------------------------------

namespace producer {

// The cast relies on the automaton's owner being this machine, as the constructor sets it.
CBizProducerMain &Machine(CBizFABase *owner) {
  return *static_cast<CBizProducerMain *>(owner);
}

CEventHub &Hub() {
  return g_EventHub ? *g_EventHub : CEventHub::Instance();
}

void PostLoginFailed(const qzErr &err) {
  Hub().Post(EVT_LOGIN_FAILED, &md::class_of<qzErr>(), &err);
}

// All other fields are zeroed, and code_txt is cut to fit its array.
void PostLoginFailed(int code, const char *code_txt) {
  qzErr err{};
  err.code = code;
  CopyCutChars(err.code_txt, code_txt);
  PostLoginFailed(err);
}

// A current event that is nonzero means a handler is between its start and its return.
bool InOwnRun(CBizProducerMain &machine) {
  // A handler is running: with the lock held here, it runs on this thread.
  return machine.Automaton().GetCurEvent() != 0;
}

// CsLock blocks until another thread's run releases the lock. The own-run check then avoids
// queuing a post whose block would outlive its caller.
bool PostWaiting(CBizProducerMain &machine, int id, void *block) {
  plat::CsLock lock(machine.MachineLock().Section());
  if (InOwnRun(machine)) return false;
  machine.Automaton().PostEvent(id, reinterpret_cast<intptr_t>(block));
  return true;
}

// Without quick access or a run state this is always false, so sleeps then run their full length.
bool StopRequested(CBizProducerMain::Impl &m) {
  return m.quick && m.quick->p_run_state &&
         m.quick->p_run_state->stop_flag.load() != STROVA_RUNNING;
}

// For ms = 250 it sleeps 100, 100 and 50 ms, then returns true. With ms of zero or less it returns
// true at once, unless stop is already set. Stop is checked before each slice, so it is seen
// within about 100 ms.
bool SleepWatchingStop(CBizProducerMain::Impl &m, int ms) {
  using namespace std::chrono;
  const auto end = steady_clock::now() + milliseconds(ms);
  while (!StopRequested(m)) {
    // Whole nanoseconds: a left-over cut to milliseconds would end the
    // pause up to a millisecond early.
    const auto left = end - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(left, milliseconds(100)));
  }
  return false;
}

// Delegates to the framework clock through quick, which may be null.
time_t Now(CBizProducerMain::Impl &m) {
  return FrameworkNow(m.quick);
}

}  // namespace producer
