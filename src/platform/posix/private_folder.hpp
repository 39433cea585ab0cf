// Where the temporary library file goes on POSIX (tests reach this directly).
#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace tolk::platform::posix {

// The folder of tmp.dll: "tolk-<uid>", made and checked by private_folder,
// under the first of these bases that is set, not empty and not refused:
// `tmpdir` ($TMPDIR), `runtime_dir` ($XDG_RUNTIME_DIR), `shared_root` (/tmp).
// Any of them may be shared with other users ($TMPDIR=/tmp is common): two
// users therefore never share one tmp.dll, and a file another user left in
// the base folder is never in the way. When every base is refused, the error
// gives each refusal.
Result<std::filesystem::path> library_folder(const char* tmpdir, const char* runtime_dir,
                                             const std::filesystem::path& shared_root);

// A folder of this user's own at `path` inside a folder that others may write
// to: created with mode 0700 when missing; an existing entry is taken only
// when it is a real folder (not a symbolic link), owned by this user and
// closed to everybody else. Anything else is an error naming the path. The
// folder around it must keep others from renaming it, so before anything is
// made it is refused when others may write it without the sticky bit (which
// /tmp has), or when it belongs to anybody but root or this user (its owner
// may rename what is in it, sticky bit or not).
Result<std::filesystem::path> private_folder(const std::filesystem::path& path);

}  // namespace tolk::platform::posix
