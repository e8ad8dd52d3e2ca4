#include "ipc_server.h"

#include <pthread.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "common/md_object.h"
#include "common/md_text.h"
#include "common/text_cut.h"
#include "easy_config.h"
#include "easy_kvl.h"
#include "md_packages/qz_updater.h"
#include "service_imp.h"
#include "strova/log.h"

namespace {

constexpr const char *kThreadName = "__Thread_IpcSrv";

// "IPC_MSG_START" ... "IPC_MSG_STOP", else "UNKNOW".
const char *MsgName(int32_t msg) {
  const md::md_enum &ids = md::enum_traits<IpcMsgId>::desc;
  const md::md_enum_item *end = ids.by_value + ids.count;
  const md::md_enum_item *item = md::enum_find_value(ids.by_value, end, msg);
  return item != end && item->value == msg ? item->name : "UNKNOW";
}

// The host's view of a version notice. The texts and bytes point into the
// parsed record and the module array is owned here, so all of it is freed
// with the record and this object once the callback has returned.
class NewVersionNotice {
 public:
  // False when the module array cannot be had (the count comes from the peer).
  bool Build(QZVerionFeature &feature) {
    CopyCut(data.project, feature.project);
    CopyCut(data.version, feature.version);
    if (!feature.feature_list.empty()) data.feature_list = feature.feature_list.data();
    const size_t bind_size = feature.vec_version_bind.size();
    if (bind_size > INT_MAX) return false;
    if (bind_size > 0) {
      data.version_bind = feature.vec_version_bind.data();
      data.version_bind_size = static_cast<int>(bind_size);
    }
    const size_t count = feature.vec_mod_new.size() + feature.vec_mod_update.size();
    if (count == 0) return true;
    if (count > INT_MAX) return false;
    modules_.reset(new (std::nothrow) tvx_module_item[count]());
    if (!modules_) return false;
    tvx_module_item *item = modules_.get();
    for (const rscModule &module : feature.vec_mod_new) Fill(*item++, module, 0);
    for (const rscModule &module : feature.vec_mod_update) Fill(*item++, module, 1);
    data.modules = modules_.get();
    data.module_count = static_cast<int>(count);
    return true;
  }

  tvx_new_version data{};

 private:
  static void Fill(tvx_module_item &item, const rscModule &module, int b_update) {
    CopyCut(item.module, module.module);
    CopyCut(item.path_in_target, module.path_in_target);
    item.file_size = module.file_size;
    item.b_update = b_update;
  }

  std::unique_ptr<tvx_module_item[]> modules_;
};

using State = CQZIpcServer::HandlerState;

// The host's answer; 0 (accept) without a callback.
int Call(const State &state, int event, void *data) {
  return state.callback ? state.callback(event, data, state.user_data) : 0;
}

const char *AskNewVersion(const State &state, const std::string &param) {
  if (!state.callback) return nullptr;
  CEasyConfig<QZVerionFeature> feature("QZVerionFeature", state.xml.get(), state.root);
  // A notice that does not parse still reaches the host, zeroed.
  if (!param.empty() && param.size() <= INT_MAX) {
    feature.LoadText(param.data(), static_cast<int>(param.size()));
  }
  NewVersionNotice notice;
  if (!notice.Build(feature.GetRecord())) {
    service::LogFailAt(__LINE__);
    return CQZIpcServer::kRejectNoMemory;
  }
  return Call(state, QZ_MSG_NEW_VERSION, &notice.data) ? CQZIpcServer::kRejectNewVersion : nullptr;
}

// Raises the request's event; the reject text, or null to confirm.
const char *Answer(const State &state, const QZIpcMsg &request) {
  switch (request.msg) {
    case IPC_MSG_START:
    case IPC_MSG_VER_CHK_ERROR:
    case IPC_MSG_UDPE_LOG:
    case IPC_MSG_STOP:
      return nullptr;
    case IPC_MSG_VER_LATEST:
      Call(state, QZ_MSG_VER_OK, nullptr);
      return nullptr;
    case IPC_MSG_NEW_VERSION:
      return AskNewVersion(state, request.param);
    case IPC_MSG_DOWNLOAD_NOTIFY:
      Call(state, QZ_MSG_UDP_PROGRESS, nullptr);
      return nullptr;
    case IPC_MSG_UPDATE_READY:
      return Call(state, QZ_MSG_UDP_READY, nullptr) ? CQZIpcServer::kRejectUpdate : nullptr;
    case IPC_MSG_CLOSE_HOST:
      return Call(state, QZ_MSG_TELL_CLOSE, nullptr) ? CQZIpcServer::kRejectClose : nullptr;
    default:
      // The two reply ids and unknown ids are no requests; still confirmed.
      if (state.failed_check) state.failed_check(__LINE__);
      return nullptr;
  }
}

bool DecodeRequest(const State &state, const char *text, int length, QZIpcMsg *out) {
  if (!text || length < 0) return false;
  // Decoding works in place, on a copy with its NUL.
  std::string line(text, static_cast<size_t>(length));
  CEasyKvl reader(state.xml.get());
  md::md_object rec;
  md::md_object_guard release(&rec);
  reader.Decode(&rec, state.root, line.data(), length);
  if (rec.cls != &md::class_of<QZIpcMsg>() || !rec.obj) return false;
  *out = std::move(*static_cast<QZIpcMsg *>(rec.obj));
  return true;
}

char *EncodeReply(const State &state, QZIpcMsg &reply, int *reply_length) {
  CEasyKvl writer(state.xml.get());
  const char *text = writer.Encode({&md::class_of<QZIpcMsg>(), &reply});
  const int length = text ? writer.GetTextLen() : -1;
  char *copy =
      length >= 0 ? static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1)) : nullptr;
  if (!copy) {
    service::LogFailAt(__LINE__);
    return nullptr;
  }
  std::memcpy(copy, text, static_cast<size_t>(length));
  copy[length] = '\0';
  if (reply_length) *reply_length = length;
  return copy;
}

void LogPlain(const char *text) {
  if (IEasyLog *log = service::Log()) log->Write(text);
}

}  // namespace

CQZIpcServer::HandlerState::HandlerState(IStrovaRoot *root_in, IEasyXML *xml_in,
                                         FailedCheckSink failed_check_in,
                                         tvx_host_callback callback_in, void *user_data_in)
    : root(root_in),
      xml(xml_in ? xml_in->Clone() : nullptr),
      failed_check(std::move(failed_check_in)),
      callback(callback_in),
      user_data(user_data_in) {}

CQZIpcServer::CQZIpcServer(IStrovaRoot *root, IEasyXML *xml, FailedCheckSink failed_check)
    : root_(root), xml_(xml), failed_check_(std::move(failed_check)) {}

CQZIpcServer::~CQZIpcServer() {
  Stop();
}

bool CQZIpcServer::Create(const char *name, int64_t size, tvx_host_callback callback,
                          void *user_data) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (state_ || !name || !*name) return false;
  // The size comes from the server and sizes shared memory.
  const size_t area_size = CEasyIpcWriter::AreaSize(size);
  if (static_cast<int64_t>(area_size) != size) {
    if (IEasyLog *log = service::Log()) {
      log->WriteFormatTagged("WARNING", "ipc memory size %lld is out of range, %zu is used",
                             static_cast<long long>(size), area_size);
    }
  }
  try {
    auto state = std::make_shared<HandlerState>(root_, xml_, failed_check_, callback, user_data);
    if (!state->ipc.CreateServer(name, &OnIpcMsg, static_cast<int64_t>(area_size), state.get())) {
      return false;
    }
    // The thread holds the state too, so a Stop on the thread itself leaves
    // the loop everything it still uses.
    thread_ = std::thread([state] {
      pthread_setname_np(pthread_self(), kThreadName);
      LogPlain("thread -> __Thread_IpcSrv  start...");
      state->ipc.RunServer();
      LogPlain("thread -> __Thread_IpcSrv  end");
    });
    state_ = std::move(state);
  } catch (const std::exception &) {
    // No memory or no thread; the state, if made, closes its channel.
    return false;
  }
  return true;
}

void CQZIpcServer::Stop() {
  std::shared_ptr<HandlerState> state;
  std::thread thread;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    state = std::move(state_);
    thread = std::move(thread_);
  }
  if (state) state->ipc.Stop();
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    // A host callback stopping the server: the loop returns after this
    // request's reply, and the thread's share of the state closes the
    // channel when it ends.
    thread.detach();
  } else {
    thread.join();
  }
}

bool CQZIpcServer::Running() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return state_ != nullptr;
}

char *CQZIpcServer::OnIpcMsg(const char *text, int length, int *reply_length, void *user_data) {
  if (reply_length) *reply_length = 0;
  const State *state = static_cast<const State *>(user_data);
  try {
    QZIpcMsg request{};
    if (!state || !DecodeRequest(*state, text, length, &request)) {
      if (IEasyLog *log = service::Log()) {
        const bool readable = text && length > 0;
        log->WriteFormatTagged("ERROR", "unknow QzUpdater call '%.*s'", readable ? length : 0,
                               readable ? text : "");
      }
      return nullptr;
    }
    if (IEasyLog *log = service::Log()) log->WriteFormat("on ipc msg: %s", MsgName(request.msg));
    QZIpcMsg reply{};
    reply.id = request.id;
    reply.msg = IPC_MSG_RET_CONFIRM;
    reply.param = "ok";
    if (const char *reject = Answer(*state, request)) {
      reply.msg = IPC_MSG_RET_REJECT;
      reply.param = reject;
    }
    return EncodeReply(*state, reply, reply_length);
  } catch (const std::bad_alloc &) {
    // The request's size comes from the peer.
    service::LogFailAt(__LINE__);
    return nullptr;
  }
}
