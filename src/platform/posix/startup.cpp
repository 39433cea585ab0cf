// Nothing to do at start-up on POSIX: shared libraries are searched only where
// the dynamic linker's own configuration says, never in the current folder.
#include "platform/platform.hpp"

namespace tolk::platform {

Result<void> secure_startup() { return success(); }

}  // namespace tolk::platform
