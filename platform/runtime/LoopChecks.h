#pragma once
// Whether RunLoop::assertOnLoop checks: in builds without NDEBUG, and in
// every build configured with KESTRILO_LOOP_CHECKS (the sanitizer presets).
// Elsewhere assertOnLoop does nothing.

namespace kestrilo::platform {

bool loopChecksOn();

}  // namespace kestrilo::platform
