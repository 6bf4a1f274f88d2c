#pragma once

#include "foundation/file.h"
#include "services/archive/qavra_logging_raw_dump_internal.h"

namespace qavra::foundation::logging::internal {

/// qavra_logging_export. With a snapshot, the archive of raw dumps holds exactly the snapshot's directories. With
/// `into`, a file of the caller's own that nobody else writes, the package is written into it in place; else it
/// replaces what is at the path only once it is whole.
QavraError export_bundle(const char* output_path, const raw_dump::UploadSnapshot* snapshot, File* into = nullptr);

/// Removes the stage that an export which was killed left in the log root, unless another process is exporting.
void remove_stale_export_stage();

}  // namespace qavra::foundation::logging::internal
