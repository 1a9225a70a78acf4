// The monitors of the display and the part of each that windows may use.
#include "casca/gtk/interno.hpp"

namespace casca::gtk {

std::vector<Retangulo> BackendGtk::areas_de_trabalho() const {
    std::vector<Retangulo> areas;
    if (!na_principal()) return areas;
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return areas;
    const int n = gdk_display_get_n_monitors(d);
    for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(d, i);
        if (!m) continue;
        GdkRectangle r{};
        gdk_monitor_get_workarea(m, &r);
        if (r.width > 0 && r.height > 0) areas.push_back({r.x, r.y, r.width, r.height});
    }
    return areas;
}

}  // namespace casca::gtk
