// Where the temporary library file goes on POSIX (tests reach this directly).
#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace tolk::platform::posix {

// The folder of tmp.dll: `tmpdir` ($TMPDIR) when set and not empty, else
// `runtime_dir` ($XDG_RUNTIME_DIR, the user's own folder) when set and not
// empty, else the folder "tolk-<uid>" under `shared_root` (/tmp), made and
// checked by private_folder. Two users therefore never share one tmp.dll.
Result<std::filesystem::path> library_folder(const char* tmpdir, const char* runtime_dir,
                                             const std::filesystem::path& shared_root);

// A folder of this user's own at `path` inside a folder that others may write
// to: created with mode 0700 when missing; an existing entry is taken only
// when it is a real folder (not a symbolic link), owned by this user and
// closed to everybody else. Anything else is an error naming the path.
Result<std::filesystem::path> private_folder(const std::filesystem::path& path);

}  // namespace tolk::platform::posix
