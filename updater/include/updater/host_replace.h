// The backup, the replacement with its rollback and the host module list of
// the live update machine: the handlers of will_backup, backup_local,
// update_local, rallback, save_old_host_md5_xml and save_new_host_md5_xml
// (live_update_steps.h). Each returns op_true (59) or op_false (60).
//
// Every file written here goes through CEasyFile's safe write (a temporary
// file renamed over the target): a replaced file keeps its mode, a running
// program keeps its old file, and a failed write leaves the target whole.
// Everything written stays inside the host record's dir_host_bin.
#pragma once

#include "updater/live_updater.h"

namespace updater {

// 59 when the project's backup_type is not BACKUP_NONE.
int WillBackup(CBizLiveUpdater &m);
// The install list's replaced files (kind 1), backed up into a dated folder
// or a dated ZIP archive under backup_dir (resolved against dir_host_bin),
// laid out by their paths relative to dir_host_bin.
int BackupLocal(CBizLiveUpdater &m);
// Writes every install entry over its target, recording the target's old
// state in its rollback entry first; after the last entry, saves the new
// host module list.
int UpdateLocal(CBizLiveUpdater &m);
// Undoes every reached rollback entry, newest first: the old bytes and mode
// back, or the file removed when it did not exist.
int Rallback(CBizLiveUpdater &m);
// Write the old (new) host module list to host_modules.md5. Always 59.
int SaveOldHostMd5Xml(CBizLiveUpdater &m);
int SaveNewHostMd5Xml(CBizLiveUpdater &m);

}  // namespace updater
