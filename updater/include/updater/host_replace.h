// The backup, the replacement with its rollback and the host module list of
// the live update machine: the handlers of will_backup, backup_local,
// update_local, rallback, save_old_host_md5_xml and save_new_host_md5_xml
// (live_update_steps.h). Each returns op_true (59) or op_false (60).
//
// Every file written here goes through CEasyFile's safe write (a temporary
// file renamed over the target): a replaced file keeps its mode, a running
// program keeps its old file, and a failed write leaves the target whole.
// A backup, folder or archive, is likewise made under a temporary name and
// renamed to its dated name once whole. Everything written stays inside the
// host record's dir_host_bin.
#pragma once

#include <vector>

#include "updater/live_updater.h"

namespace updater {

// 59 when the project's backup_type is not BACKUP_NONE.
int WillBackup(CBizLiveUpdater &m);
// The install list's replaced files (kind 1), backed up into a dated folder
// or a dated ZIP archive under backup_dir (resolved against dir_host_bin; an
// empty one is dir_host_bin itself, one that leads outside is refused),
// laid out by their paths relative to dir_host_bin. The date is today's in
// UTC from the root's clock; a taken name gets "_1", "_2" ... The backup is
// built under a temporary name (NewSafeWriteTempPath) in the backup folder
// and takes the first free dated name only once it is whole, never replacing
// anything; a failed backup removes what it made. With no replaced file the
// folder backup makes nothing. An empty install list gives 59 at once;
// BACKUP_NONE and unknown types give 60.
int BackupLocal(CBizLiveUpdater &m);
// Writes every install entry over its target, recording the target's old
// state in its rollback entry first (only at the first write of a target);
// after the last entry, saves the new host module list. A target outside
// dir_host_bin, one that is neither a regular file, a folder nor absent (a
// symbolic link) or one that cannot be read, and an entry of unknown kind
// are refused before anything is written.
int UpdateLocal(CBizLiveUpdater &m);
// Undoes every reached rollback entry, newest first: the old bytes and mode
// back, or the file removed when it did not exist (already gone counts as
// undone). Entries never reached are skipped. 60 at the first step that
// fails; the machine repeats the whole rollback after its pause.
int Rallback(CBizLiveUpdater &m);
// Write the old (new) host module list to host_modules.md5. Always 59.
int SaveOldHostMd5Xml(CBizLiveUpdater &m);
int SaveNewHostMd5Xml(CBizLiveUpdater &m);

// Writes list to host_modules.md5 in dir_host_bin (a safe write); false, with
// the error record, when it could not be written.
bool SaveHostModules(CBizLiveUpdater &m, const std::vector<QZHostModMD5> &list);

// Removes the temporary files and folders (IsSafeWriteTempName) that an
// earlier, killed run left in the folders an update run writes: the host
// folder, the folders of the project's module targets, the service library's
// and the backup folder. Only those last changed before this run started
// (the machine's StartTime) go; nothing else is touched.
void RemoveLeftTemporaries(CBizLiveUpdater &m);

}  // namespace updater
