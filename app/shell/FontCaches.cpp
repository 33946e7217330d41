#include "app/shell/FontCaches.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include "app/shell/CairoLock.h"

namespace kestrilo {

void releaseFontCaches() {
    const CairoLock lock;
    // Cairo first: its font faces hold fontconfig patterns.
    cairo_debug_reset_static_data();
    FcFini();
}

}  // namespace kestrilo
