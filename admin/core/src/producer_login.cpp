// Login, registration and log-out of the producer machine, and the saved
// login list they keep.
//
// The list is written whole, in element form, as a secret file (mode 0600). A
// row's password is kept only while its b_save_pw is set: its readers (the
// automatic login and the dialog's prefill) need it only then.
//
// A login from the dialog or the automatic login stages its change of an
// existing row (and of last_login) and applies it only once the server
// accepted the login, with the list's write: a failed login leaves the list as
// it was, in memory and on disk. A new account's row is written before the
// request, so the account is offered again even when the login then fails.
//
// Logins become folder names ("./users/<login>/"): a login that is empty, "."
// or "..", or holds '/', '\\' or a control byte is refused before anything is
// written or sent.
#include <cstring>
#include <memory>
#include <string>

#include "admin/secret_file.h"
#include "admin/user_port.h"
#include "common/md_text.h"
#include "common/paths.h"
#include "common/text_cut.h"
#include "producer_impl.h"
#include "strova/easy_xml.h"
#include "tovix.h"

namespace producer {
namespace {

constexpr const char *kNetworkProblem = "network problem";
constexpr const char *kBadResponse = "bad server response";
constexpr const char *kLocalFileError = "local file I/O error";
constexpr const char *kInvalidLogin = "invalid login";

const char *ApiUrl(CBizProducerMain::Impl &m) {
  return m.config ? m.config->url_qz_api.c_str() : "";
}

const char *Caption(CBizProducerMain::Impl &m) {
  return m.config ? m.config->caption : "";
}

// The row of the saved list with that exact login, or null.
QZAccSaved *FindSavedRow(QZLoginList &list, const char *login) {
  static const md::md_field &key = md::class_of<QZAccSaved>().fields[0];  // login
  char value[sizeof(QZAccSaved::login)] = {};
  CopyCut(value, login);
  return static_cast<QZAccSaved *>(md::find_by_field(
      list.vec_list.data(), list.vec_list.data() + list.vec_list.size(), &key, value));
}

// A saved row from the account being logged in.
void FillSavedRow(QZAccSaved &row, const QZAccSaved &account) {
  CopyCutChars(row.login, account.login);
  CopyCutChars(row.password, account.b_save_pw ? account.password : "");
  row.b_save_pw = account.b_save_pw;
  row.b_auto_login = account.b_auto_login;
}

// Writes the held list to the holder's path; false for an empty path or a
// failed write.
bool SaveLoginList(CBizProducerMain::Impl &m) {
  const std::string path = m.login_list.GetPath();
  if (path.empty() || !m.prototype) return false;
  QZLoginList list = m.login_list.GetRecord();
  for (QZAccSaved &row : list.vec_list) {
    if (!row.b_save_pw) row.password[0] = '\0';
  }
  const std::unique_ptr<IEasyXML> xml(m.prototype->Clone());
  return xml && SaveSecretXml(*xml, path, md::class_of<QZLoginList>(), &list, false);
}

// A login that can safely name the user's folder; else EVT_LOGIN_FAILED.
bool AcceptLoginName(const char *login) {
  if (IsPlainFileName(login)) return true;
  PostLoginFailed(QZE_INVALID_PARAMTER, kInvalidLogin);
  return false;
}

// What a login the server accepted brings.
struct LoginAccepted {
  int user_id = 0;
  std::string sid;
};

// Posts EVT_LOGIN_START and sends the login. On success the answer's digest
// texts are stored in the session; any failure posts EVT_LOGIN_FAILED (no
// answer: 8; another type or an unusable token: 20; else the answer's block).
bool RequestLogin(CBizProducerMain::Impl &m, const qzLogin &cmd, LoginAccepted &accepted) {
  Hub().PostCode(EVT_LOGIN_START);
  md::md_object answer =
      m.self->SendKvlRequest("qzLogin", ApiUrl(m), &md::class_of<qzLogin>(), &cmd);
  const md::md_object_guard release(&answer);
  if (!answer.obj) {
    PostLoginFailed(QZE_NETWORK_PROBLEM, kNetworkProblem);
    return false;
  }
  if (answer.cls != &md::class_of<qzLoginResp>()) {
    PostLoginFailed(QZE_BAD_RESPONSE, kBadResponse);
    return false;
  }
  const auto &resp = *static_cast<const qzLoginResp *>(answer.obj);
  if (resp.err.code != QZE_OK) {
    PostLoginFailed(resp.err);
    return false;
  }
  if (!IsUsableSessionText(resp.sid)) {
    PostLoginFailed(QZE_BAD_RESPONSE, kBadResponse);
    return false;
  }
  m.session.hist_md5_tovix_dll = resp.hist_md5_tovix_dll;
  m.session.hist_md5_update_exe = resp.hist_md5_update_exe;
  accepted.user_id = resp.user_id;
  accepted.sid = resp.sid;
  return true;
}

// The session of an accepted login; EVT_LOGIN_OK.
void StartSession(CBizProducerMain::Impl &m, const LoginAccepted &accepted) {
  m.session_id.Set(accepted.sid.c_str());
  m.session.user_id = accepted.user_id;
  Hub().PostCode(EVT_LOGIN_OK);
}

}  // namespace

int OnIsAutoLogin(CBizFABase *owner, intptr_t) {
  CBizProducerMain::Impl &m = Machine(owner).State();
  QZLoginList &list = m.login_list.GetRecord();
  if (!list.last_login[0]) return op_false;
  const QZAccSaved *row = FindSavedRow(list, list.last_login);
  if (!row || !row->b_auto_login || !row->b_save_pw) return op_false;
  std::lock_guard<std::mutex> lock(m.data_mutex);
  QZAccSaved &account = m.session.account;
  CopyCutChars(account.login, row->login);
  CopyCutChars(account.password, row->password);
  account.b_save_pw = row->b_save_pw;
  account.b_auto_login = row->b_auto_login;
  return op_true;
}

int OnPopDlgLogin(CBizFABase *owner, intptr_t) {
  CBizProducerMain::Impl &m = Machine(owner).State();
  m.session_id.Clear();
  IAdminUserPort *port = m.port.load();
  if (!port) return ret_cancel;  // nobody can answer: as a cancelled dialog
  const QZLoginList saved = m.login_list.GetRecord();
  const LoginAnswer answer = port->AskLogin(saved);
  if (answer.kind != LoginAnswer::kLogin && answer.kind != LoginAnswer::kRegister) {
    return ret_cancel;
  }
  std::lock_guard<std::mutex> lock(m.data_mutex);
  QZAccSaved &account = m.session.account;
  CopyCutChars(account.login, answer.login);
  CopyCutChars(account.password, answer.password);
  if (answer.kind == LoginAnswer::kRegister) {
    // A new account is never saved with a password or an automatic login
    // nobody asked for.
    account.b_save_pw = false;
    account.b_auto_login = false;
    return ret_register;
  }
  account.b_save_pw = answer.b_save_pw;
  account.b_auto_login = answer.b_auto_login;
  return ret_login;
}

int OnExcLogin(CBizFABase *owner, intptr_t) {
  CBizProducerMain::Impl &m = Machine(owner).State();
  m.login_path_failures = 0;
  const QZAccSaved account = m.session.account;
  if (!AcceptLoginName(account.login)) return op_false;

  // Step 1: the saved list. An existing row's change waits for the server's
  // yes; a new account's row is written now.
  QZLoginList &list = m.login_list.GetRecord();
  QZAccSaved *existing = FindSavedRow(list, account.login);
  if (!existing) {
    const QZLoginList before = list;
    CopyCutChars(list.last_login, account.login);
    QZAccSaved row{};
    FillSavedRow(row, account);
    list.vec_list.push_back(row);
    if (!SaveLoginList(m)) {
      list = before;
      PostLoginFailed(QZE_FILE_WRITE_ERROR, kLocalFileError);
      return op_false;
    }
  }

  qzLogin cmd{};
  CopyCutChars(cmd.login, account.login);
  CopyCutChars(cmd.password, account.password);
  CopyCutChars(cmd.terminal, Caption(m));
  LoginAccepted accepted;
  if (!RequestLogin(m, cmd, accepted)) return op_false;

  // Step 5: the staged change of an existing row, written with the list.
  if (existing) {
    const QZLoginList before = list;
    CopyCutChars(list.last_login, account.login);
    FillSavedRow(*existing, account);
    if (!SaveLoginList(m)) {
      list = before;
      PostLoginFailed(QZE_FILE_WRITE_ERROR, kLocalFileError);
      return op_false;
    }
  }
  StartSession(m, accepted);
  return op_true;
}

int OnExcRegister(CBizFABase *owner, intptr_t) {
  CBizProducerMain::Impl &m = Machine(owner).State();
  const QZAccSaved &account = m.session.account;
  if (!AcceptLoginName(account.login)) return op_false;
  qzRegister cmd{};
  CopyCutChars(cmd.login, account.login);
  CopyCutChars(cmd.password, account.password);
  CopyCutChars(cmd.terminal, Caption(m));
  md::md_object answer =
      m.self->SendKvlRequest("qzRegister", ApiUrl(m), &md::class_of<qzRegister>(), &cmd);
  const md::md_object_guard release(&answer);
  if (!answer.obj || answer.cls != &md::class_of<qzRegisterResp>()) return op_false;
  const auto &resp = *static_cast<const qzRegisterResp *>(answer.obj);
  if (resp.err.code != QZE_OK || !m.session_id.Set(resp.sid)) return op_false;
  return op_true;
}

int OnIsUserLogin(CBizFABase *owner, intptr_t) {
  return Machine(owner).State().session_id.IsSet() ? op_true : op_false;
}

int OnLogOut(CBizFABase *owner, intptr_t) {
  CBizProducerMain::Impl &m = Machine(owner).State();
  Hub().PostCode(EVT_LOG_OUT);
  qzLogOut cmd{};
  cmd.user_id = m.session.user_id;
  CopyCutChars(cmd.login, m.session.account.login);
  // The answer is not examined: a log-out completes locally whatever the
  // server does.
  md::md_object answer =
      m.self->SendKvlRequest("qzLogOut", ApiUrl(m), &md::class_of<qzLogOut>(), &cmd);
  answer.Release();
  {
    std::lock_guard<std::mutex> lock(m.data_mutex);
    m.session = ProducerSession{};
  }
  m.session_id.Clear();
  return op_true;
}

}  // namespace producer

int CBizProducerMain::OnLauncherRun(const md::md_class *cls, void *record) {
  if (cls != &md::class_of<acLogin>() || !record) return 0;
  const acLogin &request = *static_cast<const acLogin *>(record);
  plat::CsLock lock(MachineLock().Section());
  Impl &m = State();
  producer::LoginAccepted accepted;
  if (!producer::RequestLogin(m, request.cmd, accepted)) return -1;
  if (request.b_save_login_list && !producer::SaveLoginList(m)) {
    producer::PostLoginFailed(QZE_FILE_WRITE_ERROR, producer::kLocalFileError);
    return -1;
  }
  producer::StartSession(m, accepted);
  return 0;
}

int CBizProducerMain::OnLauncherRunWithCode(int, const md::md_class *, void *) {
  return 0;
}
