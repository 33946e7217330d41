// Key combinations from any text.
// - Parsing and the canonical form never crash, whatever the bytes.
// - A text that does not parse is its own canonical form.
// - The canonical text of a parsed combination parses to the same
//   combination, and is its own canonical form.
// - A combination taken over from Windows is canonical text that parses.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/model/KeyCombo.h"
#include "tests/fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kestrilo::KeyCombo;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto parsed = KeyCombo::parse(text);
    const std::string canonical = KeyCombo::canonical(text);
    if (!parsed) {
        KESTRILO_FUZZ_CHECK(canonical == text);
    } else {
        KESTRILO_FUZZ_CHECK(KeyCombo::parse(canonical) == parsed);
        KESTRILO_FUZZ_CHECK(KeyCombo::canonical(canonical) == canonical);
        KESTRILO_FUZZ_CHECK((parsed->eventFlags() & parsed->modifiers) == parsed->modifiers);
    }

    if (const auto windows = KeyCombo::fromWindows(text)) {
        KESTRILO_FUZZ_CHECK(KeyCombo::parse(*windows).has_value());
        KESTRILO_FUZZ_CHECK(KeyCombo::canonical(*windows) == *windows);
    }
    return 0;
}
