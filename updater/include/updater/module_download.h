// The module download of the live update machine: the handlers of
// combine_dl_list and download_module (live_update_steps.h), and the
// fragment download behind the second.
//
// A module comes from the cache of the internal database when its row's
// bytes match its MD5 (a row that does not is deleted), else whole from its
// url_module or in fragments through qzDownloadFrag envelope requests, as the
// project description's download_mode says. Fragments are stored as they
// arrive, so a later run resumes with the first one missing. A fragment's
// data, or a redirect's body, must be exactly its range's length: a short
// one stored would shift every later byte. A module of size 0 needs no
// request: its bytes are empty.
#pragma once

#include <vector>

#include "updater/live_updater.h"

namespace updater {

// The queue becomes the new modules, then the updated ones (each marked with
// its list); both lists are emptied. Returns download_module.
int CombineDlList(CBizLiveUpdater &m);

// One queued module per call: dl_ok when it was fetched (its install entry
// appended, its rollback entry put in front), dl_finish when the queue is
// empty, dl_fail for any network, server or MD5 failure (the module stays
// first in the queue), dl_error when the machine has no database.
int DownloadModule(CBizLiveUpdater &m);

// The fragments of module still missing from the database, fetched and
// stored one by one, then joined into its cache row; *out := the row's
// bytes (empty, with no request, for a module of size 0). False on any
// failure, with the fragments stored so far kept.
bool DownloadFrag(CBizLiveUpdater &m, const rscModule &module, std::vector<char> *out);

}  // namespace updater
