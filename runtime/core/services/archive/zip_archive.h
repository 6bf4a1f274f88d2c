/// Zips the regular files below a directory, streaming each. A file that is deleted meanwhile is left out.
/// Errors: INVALID_ARGUMENT, FILE_READ_FAILED, FILE_WRITE_FAILED.
#pragma once

#include <qavra/error.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/file.h"

namespace qavra::foundation::archive {

/// Entry names begin with the directory's own name. The files of `left_out`, under whatever names they are found, are
/// not added: an archive that is being written into the directory, say.
QavraError qavra_archive_zip_directory(const std::string& source, const std::string& output,
                                       const std::vector<struct stat>& left_out = {});

/// Entry names are relative to the directory. With `into`, the archive is written into that open file, from its start,
/// and `output` only names it.
QavraError qavra_archive_zip_directory_contents(const std::string& source, const std::string& output,
                                                File* into = nullptr);

}  // namespace qavra::foundation::archive
