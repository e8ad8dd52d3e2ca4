// The post-message mode of the live update machine: the handlers of
// chk_start_param_pm and exc_post_msg (live_update_steps.h). The records a
// host left queued in the internal database go to the server in batches of
// at most kPostMsgBatch inside kvPostphoneMsg records, on one kvl
// connection; a batch's rows are deleted once the server accepted it. After
// a failed send or read (an answer line over kKvlAnswerMaxBytes included) the
// connection is made anew, so a late answer never passes for the next
// batch's. The rows of a batch that failed or was refused stay PENDING_SEND
// until the next DBManager::Open puts them back: sent twice maybe, never lost.
#pragma once

#include "updater/live_updater.h"

namespace updater {

inline constexpr int kPostMsgBatch = 10;
// Failed attempts (send, read or reconnect) a delivery tolerates, each
// followed by the machine's PostMsgPauseMs.
inline constexpr int kPostMsgMaxFailures = 3;

// 59 when the database path is not empty and the file exists, else 60.
int ChkStartParamPm(CBizLiveUpdater &m);
// 59 when every queued record was delivered, 60 when a batch was refused,
// the connection could not be made, or after the third failed attempt.
int ExcPostMsg(CBizLiveUpdater &m);

}  // namespace updater
