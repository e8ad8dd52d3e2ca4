// The service object behind the exports: Start checks and copies the host's
// start record, opens the internal database and starts the worker; the
// reporting operations queue records into the database's command queue; the
// worker connects to the kvl server and delivers the queue with pings in
// between.
//
// The worker and every wait of Stop test a stop flag the object owns (the
// framework's run state is never reset, so a service made after a cleanup
// must not read it). A stop also wakes every network wait of the worker at
// once (the session's and the updater download's), so Stop returns promptly
// whatever the server does.
//
// Host calls never wait on the network or on the worker: a report is written
// as kvl text on the calling thread without any lock, then appended through a
// group commit (queue_writer.h), so concurrent calls share transactions. The
// object's lock guards only its own members; it is never held across a
// commit, the encoding of a record or a network wait.
//
// A row whose own exchange fails on a made connection has the failure
// counted in the queue; after three the queue hands it out behind the other
// rows, so one record the server never takes cannot hold the rest back. A
// failed queue write makes the worker try again after its retry pause
// without waiting for a new report.
//
// Once the updater is current, the worker registers the host, and when the
// server allows updates and no updater runs, serves the updater's IPC
// requests and starts it; then it delivers the queue. What the hand-over at
// unload needs is kept in the process-wide state (library_entry.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/md_object.h"
#include "common/easy_socket.h"
#include "kvl_session.h"
#include "md_packages/qz_internal_msg.h"
#include "md_packages/qz_protocol.h"
#include "platform/critical_section.h"
#include "queue_writer.h"
#include "tovix.h"

class CQZIpcServer;
class DBManager;
class IEasyLog;
class IEasyXML;
class IStrovaRoot;

// The process-wide parts the exports and the service share.
namespace service {

// The root the library runs on; made on first use, never freed.
IStrovaRoot *Root();
// The library's log; null (nothing logged) until one is set.
IEasyLog *Log();
void SetLog(IEasyLog *log);
// The full path of the file holding this code (the library, or the program
// it is linked into).
std::string LibraryFile();
// Where the internal database lives: "<folder of LibraryFile()>/tvx/
// internal.qz" unless a folder was set in its place.
std::string DatabasePath();
void SetDatabaseFolder(const std::string &folder);
// The host program's file and its folder (ending in '/'); the folder can be
// set in its place.
std::string HostFile();
std::string HostFolder();
void SetHostFolder(const std::string &folder);
// Writes "fail at '%s' - %d" (source "QZServiceImp") tagged ERROR.
void LogFailAt(int line);

}  // namespace service

class CQZServiceImp : public std::enable_shared_from_this<CQZServiceImp> {
 public:
  static constexpr const char *kSourceName = "QZServiceImp";
  // Worker pauses.
  static constexpr int kRetrySeconds = 3;
  static constexpr const char *kUpdaterName = "QzUpdater";
  static constexpr std::chrono::milliseconds kWorkWait{200};
  // The longest record a report call queues, as a kvl line.
  static constexpr size_t kMaxRecordBytes = TVX_MAX_RECORD_BYTES;
  // The longest updater program the worker downloads.
  static constexpr size_t kMaxUpdaterBytes = 64u << 20;

  enum SrvResp { SRV_RESP_RETRY = 0, SRV_RESP_OK = 1, SRV_RESP_FORBID = 2 };

  // xml: the library's XML object (a prototype, cloned for the database);
  // must outlive the object.
  CQZServiceImp(IStrovaRoot *root, IEasyXML *xml);
  // Stops the worker when it still runs and waits for it, unless called on
  // the worker itself.
  ~CQZServiceImp();
  CQZServiceImp(const CQZServiceImp &) = delete;
  CQZServiceImp &operator=(const CQZServiceImp &) = delete;

  // QZE_OK, QZE_INVALID_PARAMTER, QZE_INTERNAL_ERROR or QZE_DATABASE_ERROR.
  // The object must be owned by a shared_ptr (the worker keeps it alive).
  int Start(const tvx_start_param *param);
  // Sets the stop flag and waits until the worker has ended; on the worker
  // itself it returns at once. QZE_OK.
  int Stop();
  // Sets the stop flag and wakes the worker and its network waits; does not
  // wait.
  void RequestStop();
  bool Started() const { return started_.load(); }
  // The worker has been started and has not ended yet.
  bool WorkerRunning() const { return worker_running_.load(); }

  // QZE_OK, QZE_DATABASE_ERROR, or QZE_INVALID_PARAMTER for a null text with
  // a positive length, a negative length or a record longer than
  // kMaxRecordBytes as a kvl line (nothing is queued then). Null
  // NUL-terminated texts count as empty.
  int SetSuggest(const char *suggest, int len);
  int SetBugReport(const char *bug_rpt, int len);
  int FeaturePoint(const char *feature, const char *comment);
  int CodePoint(const char *source, int line);
  int DebugPoint(const char *debug_info);
  int RmtLog(const char *type, const char *keyword, const char *text);
  int GetLastSrvError();

  // The updater's path: relative_path inside host_folder when it is a plain
  // relative path that stays there and the whole path fits 511 characters,
  // else (with an ERROR line) the default name. Empty text gives the default
  // without a line.
  static std::string ConfinedUpdaterPath(const std::string &host_folder, const char *relative_path);
  // Replaces the updater when the server allows it and has another one;
  // false when the download failed or did not match its MD5 (to be tried
  // again). The network is used with the lock not held.
  bool CheckAndUpdateQzUpdaterExe();
  std::string UpdaterPath();

  // The chain after the updater check; each step is logged by the worker.
  // The server allows updating the host program.
  bool IsSrvAllowUpdate();
  // This process's ST_PRG_ATTACH row with its start and host parameters;
  // false when a write fails.
  bool RegisterHostProgram();
  void FillHostProgram(QZHostProgram *host);
  // No updater holds the instance name.
  bool IsNeedStartUpdater();
  // The IPC server under the answer's name, serving on its own thread.
  bool CreateIpcSrv();
  // Starts the updater with the database path as its argument.
  bool StartQzUpdater();
  CQZIpcServer *IpcServer() { return ipc_server_.get(); }

  // The record's kvl text appended to the queue; the worker is woken in
  // every case. QZE_OK, QZE_INVALID_PARAMTER for a text longer than
  // kMaxRecordBytes, or QZE_DATABASE_ERROR.
  int PostKvlCmd(const md::md_class *cls, const void *record);
  // Stamps the session fields of an outgoing record.
  bool FillKvlHeader(const md::md_class *cls, void *record);
  // One exchange; true when the answer decoded into any registered record.
  // meanwhile runs while the answer is awaited (CKvlSession::RequestServer).
  bool SendKvlCmd(const md::md_class *cls, void *record,
                  const std::function<void()> &meanwhile = {});

  // The copy of the host's record (NUL-terminated texts) and the database;
  // the tests' view.
  const tvx_start_param &StartParam() const { return start_param_; }
  DBManager *Database() { return db_.get(); }
  const kvTovixConnectResp &ConnectAnswer() const { return conn_; }
  CKvlSession &Session() { return session_; }

 private:
  template <class R>
  int Queue(R &record);
  // Wakes the worker unless it is already signalled.
  void Wake();
  int InitTovixConnection();
  int ApplyConnectResp();
  // False as soon as the stop flag is set; n seconds otherwise.
  bool WaitSeconds(int n);
  // Waits for the work signal at most `limit`; true (and cleared) when set.
  bool WaitWork(std::chrono::milliseconds limit);
  void Work();
  void SendLoop();
  // The chain's steps in order; the first false ends it.
  void RunChain();
  // Sends the queued rows until none is left or the stop flag is set (true),
  // or until a send or a queue write fails (false: try again after the
  // retry pause).
  bool DrainQueue();
  void FailedCheck(int line);
  void LogLine(const char *tag, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
  time_t Now();
  bool Stopping() const { return stop_.load(); }

  IStrovaRoot *root_;
  IEasyXML *xml_;
  plat::CriticalSection lock_;
  bool lock_registered_ = false;
  std::atomic<uint8_t> stop_conn_{0};
  std::atomic<int32_t> last_srv_error_{0};
  tvx_start_param start_param_{};
  kvTovixConnectResp conn_{};
  std::shared_ptr<DBManager> db_;
  std::string updater_path_;
  std::string instance_name_;
  CKvlSession session_;

  std::atomic<bool> stop_{false};
  // Set with stop_: ends the worker's socket waits at once.
  CSocketCancel cancel_;
  CKvlQueueWriter queue_writer_;
  std::atomic<bool> started_{false};
  std::atomic<bool> worker_running_{false};
  std::thread worker_;
  // Stopped and joined by the destructor, after the worker.
  std::unique_ptr<CQZIpcServer> ipc_server_;

  std::mutex work_mutex_;
  std::condition_variable work_cv_;
  bool work_signalled_ = false;
};
