// Folders of the user's desktop session.
#pragma once

#include <string>

namespace casca {

// The user's download folder as the desktop names it (the XDG user directory
// XDG_DOWNLOAD_DIR of user-dirs.dirs, so "~/Transferências" on a Portuguese
// desktop), else the home folder's "Downloads"; empty when there is no home
// folder. The folder may not exist yet.
std::string pasta_downloads_usuario();

}  // namespace casca
