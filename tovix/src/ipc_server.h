// The service library's side of the IPC channel with the updater: a server
// under the endpoint name of the connect answer, its thread "__Thread_IpcSrv",
// and the handler that turns each request into a host callback event and
// answers with a confirm or reject message.
//
// The handler works only with state the server owns (copies of the host's
// callback and user data, a clone of the XML object, the failed-check sink),
// never with the service object, and takes no service lock. That state is
// shared with the server thread, so a host callback that stops the server or
// destroys its owner leaves the running loop with everything it still uses;
// the thread then ends after its reply and frees it.
//
// The protocol carries no identity: the only peer checks are the channel's
// owner and mode rules.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/ipc_channel.h"
#include "strova/easy_xml.h"
#include "tovix.h"

class IStrovaRoot;

class CQZIpcServer {
 public:
  // Records a failed check (the service's database LogSrcError with source
  // "QZServiceImp" and the line); may be empty.
  using FailedCheckSink = std::function<void(int line)>;

  // What the handler reads; Create makes one per server and passes it to the
  // channel as the handler's user data. Tests make their own to run the
  // handler directly.
  struct HandlerState {
    // xml is cloned (null when it is null or cannot be cloned).
    HandlerState(IStrovaRoot *root, IEasyXML *xml, FailedCheckSink failed_check,
                 tvx_host_callback callback, void *user_data);

    IStrovaRoot *const root;
    const std::unique_ptr<IEasyXML> xml;
    const FailedCheckSink failed_check;
    const tvx_host_callback callback;
    void *const user_data;
    CEasyIpc ipc;
  };

  // Reject texts.
  static constexpr const char *kRejectNewVersion = "user reject new version";
  static constexpr const char *kRejectUpdate = "user reject to update";
  static constexpr const char *kRejectClose = "user reject to close host program";
  // The version notice could not be built; the host is not asked.
  static constexpr const char *kRejectNoMemory = "no memory for the new version notice";

  // xml: the library's XML object, used as a prototype (clone what you keep);
  // must outlive the server.
  CQZIpcServer(IStrovaRoot *root, IEasyXML *xml, FailedCheckSink failed_check);
  ~CQZIpcServer();
  CQZIpcServer(const CQZIpcServer &) = delete;
  CQZIpcServer &operator=(const CQZIpcServer &) = delete;

  // Creates the server's area and starts the server thread. A size the
  // channel changes (below what readers map, above its cap) is logged as a
  // WARNING and the channel's size used. False, with nothing new running,
  // when the name is empty or refused, creation fails or a server already
  // runs.
  bool Create(const char *name, int64_t size, tvx_host_callback callback, void *user_data);
  // Asks the loop to return, joins the thread and closes the channel;
  // idempotent. On the server thread itself (a host callback) it neither
  // joins nor frees: the thread ends after its reply and closes the channel.
  void Stop();
  bool Running() const;

  // The channel's handler; user_data is a HandlerState. Returns the
  // malloc'ed kvl reply (freed with CEasyIpc::FreeMessage) and its length,
  // or null for a text that is not a QZIpcMsg.
  static char *OnIpcMsg(const char *text, int length, int *reply_length, void *user_data);

 private:
  IStrovaRoot *const root_;
  IEasyXML *const xml_;
  const FailedCheckSink failed_check_;

  mutable std::mutex mutex_;  // guards state_ and thread_, never held while joining
  std::shared_ptr<HandlerState> state_;
  std::thread thread_;
};
