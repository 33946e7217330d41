/*
 * Reads and edits the defaults through GLib's key file parser. Both public functions load the text
 * afresh and compare the first application listed for the type, so they agree on what counts as
 * the default.
 */
#include "core/shell/MimeApps.h"

#include <glib.h>

#include <memory>

namespace kestrilo::MimeApps {
namespace {

using KeyFile = std::unique_ptr<GKeyFile, decltype(&g_key_file_free)>;

// GLib drops comments and the translations for other locales on loading unless told to keep them,
// and a rewrite would then lose them.
constexpr GKeyFileFlags kKeepEverything = GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);

std::expected<KeyFile, platform::Error> load(std::string_view text) {
    KeyFile file(g_key_file_new(), &g_key_file_free);
    GError* error = nullptr;
    // Empty text bypasses the parser and leaves the new key file empty, so a first default can be
    // added to it.
    if (!text.empty() && !g_key_file_load_from_data(file.get(), text.data(), text.size(), kKeepEverything, &error)) {
        std::string message = error ? error->message : "unreadable";
        g_clear_error(&error);
        return platform::fail("not a key file: " + message);
    }
    return file;
}

// The first application the defaults name for `type`; empty when none.
std::string firstDefault(GKeyFile* file, std::string_view type) {
    const std::string group(defaultsGroup), key(type);
    gsize count = 0;
    // The list is split at semicolons: "a.desktop;b.desktop;" gives "a.desktop". A missing group
    // or key gives null, which g_strfreev accepts.
    gchar** list = g_key_file_get_string_list(file, group.c_str(), key.c_str(), &count, nullptr);
    std::string first = list && count > 0 ? list[0] : "";
    g_strfreev(list);
    return first;
}

}  // namespace

bool isDefault(std::string_view text, std::string_view type, std::string_view entry) {
    const auto file = load(text);
    // Text that cannot be loaded counts as not the default.
    return file && firstDefault(file->get(), type) == entry;
}

std::expected<std::optional<std::string>, platform::Error> withDefault(std::string_view text, std::string_view type,
                                                                       std::string_view entry) {
    auto file = KESTRILO_TRY(load(text));
    if (firstDefault(file.get(), type) == entry) return std::nullopt;
    const std::string group(defaultsGroup), key(type), value(entry);
    // The whole list is replaced by the single entry, so former second choices go too.
    g_key_file_set_string(file.get(), group.c_str(), key.c_str(), value.c_str());
    gsize length = 0;
    gchar* data = g_key_file_to_data(file.get(), &length, nullptr);
    std::string out(data, length);
    g_free(data);
    return out;
}

}  // namespace kestrilo::MimeApps
