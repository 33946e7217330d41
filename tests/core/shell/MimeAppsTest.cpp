#include "core/shell/MimeApps.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrilo {
namespace {

constexpr std::string_view type = "x-scheme-handler/kestrilo";
constexpr std::string_view entry = "com.mavendel.kestrilo.desktop";

// The file's lines less its blank ones: GLib's key-file writer puts blank
// lines between a leading comment and the first group in some releases and
// not in others, and no reader of the file tells them apart.
std::optional<std::string> withoutBlankLines(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string kept;
    std::size_t start = 0;
    while (start < text->size()) {
        auto end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        if (end > start) kept.append(*text, start, end - start + 1);
        start = end + 1;
    }
    return kept;
}

// What a rewrite makes of the user's file: the default set as xdg-mime sets
// it, everything else kept; nothing when it already is; a file that is not
// a key file is refused rather than overwritten. Comments, groups, keys and
// their order are what the user relies on; the blank lines between them are
// the writer's.
TEST(MimeApps, TheDefaultIsSetAndTheRestOfTheFileKept) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> expected;  // nothing: no change
    };
    const std::vector<Case> cases{
        {"no file yet", "", "[Default Applications]\nx-scheme-handler/kestrilo=com.mavendel.kestrilo.desktop\n"},
        {"another program's default",
         "# mine\n[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/kestrilo=other.desktop\n\n"
         "[Added Associations]\ntext/plain=gedit.desktop;\n",
         "# mine\n\n[Default Applications]\ntext/html=firefox.desktop\n"
         "x-scheme-handler/kestrilo=com.mavendel.kestrilo.desktop\n\n"
         "[Added Associations]\ntext/plain=gedit.desktop;\n"},
        {"other groups only", "[Added Associations]\ntext/plain=gedit.desktop;\n",
         "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
         "x-scheme-handler/kestrilo=com.mavendel.kestrilo.desktop\n"},
        {"already ours", "[Default Applications]\nx-scheme-handler/kestrilo=com.mavendel.kestrilo.desktop\n",
         std::nullopt},
        {"ours first of a list", "[Default Applications]\nx-scheme-handler/kestrilo=com.mavendel.kestrilo.desktop;a.desktop;\n",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto changed = MimeApps::withDefault(c.text, type, entry);
        ASSERT_TRUE(changed.has_value()) << changed.error().message;
        EXPECT_EQ(withoutBlankLines(*changed), withoutBlankLines(c.expected));
        const std::string now = changed->value_or(c.text);
        EXPECT_TRUE(MimeApps::isDefault(now, type, entry));
        EXPECT_EQ(MimeApps::isDefault(c.text, type, entry), !c.expected.has_value());
    }
    EXPECT_FALSE(MimeApps::withDefault("this is [not a key file\n", type, entry).has_value());
    EXPECT_FALSE(MimeApps::isDefault("this is [not a key file\n", type, entry));
}

}  // namespace
}  // namespace kestrilo
