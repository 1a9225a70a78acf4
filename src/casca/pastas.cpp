/*
 * Finds the user's download folder through GLib, falling back to a home-folder path.
 */
#include "casca/pastas.hpp"

#include <glib.h>

namespace casca {

std::string pasta_downloads_usuario() {
    if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); d && *d) return d;
    const char* home = g_get_home_dir();
    // Without a home folder no path is built.
    if (!home || !*home) return {};
    return std::string(home) + "/Downloads";
}

}  // namespace casca
