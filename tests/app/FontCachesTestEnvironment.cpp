// The tests that draw the low-battery card leave fontconfig's process-wide
// caches behind; they are released when the run ends, as the program does.
#include <gtest/gtest.h>

#include "app/shell/FontCaches.h"

namespace {

class FontCachesEnvironment : public ::testing::Environment {
public:
    void TearDown() override { kestrilo::releaseFontCaches(); }
};

[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new FontCachesEnvironment);

}  // namespace
