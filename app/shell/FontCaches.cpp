#include "app/shell/FontCaches.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

namespace kestrilo {

void releaseFontCaches() {
    // Cairo first: its font faces hold fontconfig patterns.
    cairo_debug_reset_static_data();
    FcFini();
}

}  // namespace kestrilo
