/*
 * Holds preferences as one JSON object in a file, with changes kept in memory until synchronize().
 * setValue() records a change in pending_; value() looks there first and then in stored_, a copy
 * of the file loaded on first need. synchronize() rereads the file, lays the pending changes over
 * it and passes the text to the writer given at construction. A failed synchronize() keeps the
 * pending changes, so it can be called again.
 */
#include "platform/sim/SimPreferenceStore.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/JsonText.h"
#include "platform/posix/FolderChain.h"
#include "platform/posix/UserHome.h"

namespace kestrilo::platform {

struct SimPreferenceStore::Document {
    nlohmann::json object = nlohmann::json::object();
};

namespace {

// Null, arrays and objects have no counterpart here and give nothing, so value() reports such a
// key as absent.
std::optional<PropertyValue> toValue(const nlohmann::json& value) {
    if (value.is_boolean()) return PropertyValue(value.get<bool>());
    if (value.is_number_integer()) {
        // Integers above INT64_MAX become doubles: 9223372036854775808 would turn negative as a
        // std::int64_t.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return PropertyValue(static_cast<double>(value.get<std::uint64_t>()));
        return PropertyValue(value.get<std::int64_t>());
    }
    if (value.is_number_float()) return PropertyValue(value.get<double>());
    if (value.is_string()) return PropertyValue(value.get<std::string>());
    return std::nullopt;
}

nlohmann::json toJson(const PropertyValue& value) {
    return std::visit([](const auto& v) { return nlohmann::json(v); }, value);
}

nlohmann::json readObject(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return nlohmann::json::object();
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // With exceptions off, bad text gives a discarded value, which is not an object. A missing
    // file, bad text and a top-level array thus all read as an empty object.
    auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
}

}  // namespace

SimPreferenceStore::SimPreferenceStore(std::filesystem::path file, Write write, Report report)
    : file_(std::move(file)), write_(std::move(write)), report_(std::move(report)) {}

// Defaulted here, where Document is complete, because destroying the unique_ptr to it needs the
// full type.
SimPreferenceStore::~SimPreferenceStore() = default;

std::filesystem::path SimPreferenceStore::defaultFile() {
    std::filesystem::path base;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative or empty XDG_CONFIG_HOME is treated as unset. With no home folder either, the
    // result is an empty path, for which synchronize() refuses to write changes.
    if (config && std::filesystem::path(config).is_absolute()) {
        base = config;
    } else if (auto home = userHome(); !home.empty()) {
        base = home / ".config";
    } else {
        return {};
    }
    return base / "kestrilo-sim" / "global-preferences.json";
}

bool SimPreferenceStore::folderIsSound() const {
    const auto folder = file_.parent_path();
    const auto refuse = [&](const std::string& why) {
        if (report_) report_("preferences: REFUSED " + why + "; " + file_.string() + " is not written");
        return false;
    };
    // Made as the user's alone: with the umask's bits others could rename
    // what the writer puts here, or put their own in its place.
    for (const auto& made : {folder.parent_path(), folder}) {
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
            return refuse(made.string() + ", which cannot be made: " + std::strerror(errno));
    }
    if (auto problem = FolderChain::problem(folder, folder)) return refuse(*problem);
    return true;
}

void SimPreferenceStore::loadIfNeeded() const {
    if (stored_) return;
    // Set before reading, so a failed read also counts as loaded: value() then works on an empty
    // object and does not retry the file.
    stored_ = std::make_unique<Document>();
    try {
        stored_->object = readObject(file_);
    } catch (...) {
        stored_->object = nlohmann::json::object();
    }
}

std::optional<PropertyValue> SimPreferenceStore::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    // A pending removal is an entry holding nothing. Returning it as it is makes the key read as
    // absent while the file still has it.
    if (auto change = pending_.find(key); change != pending_.end()) return change->second;
    loadIfNeeded();
    auto found = stored_->object.find(std::string(key));
    if (found == stored_->object.end()) return std::nullopt;
    return toValue(*found);
}

bool SimPreferenceStore::setValue(std::string_view key, std::optional<PropertyValue> value) {
    std::lock_guard lock(mutex_);
    if (refuseChanges_) return false;
    pending_.insert_or_assign(std::string(key), std::move(value));
    return true;
}

bool SimPreferenceStore::synchronize() {
    std::lock_guard lock(mutex_);
    if (failSynchronize_) return false;
    // The folder and the writer matter only when there are changes; with none, the call just
    // refreshes stored_ from the file.
    if (!pending_.empty() && (file_.empty() || !write_ || !folderIsSound())) return false;
    try {
        // Starts from the file and not from stored_, so keys written by others survive. With
        // {"a":1,"c":4} in the file and a pending a=3, the result is {"a":3,"c":4}.
        auto object = readObject(file_);
        for (const auto& [key, change] : pending_) {
            if (change)
                object[key] = toJson(*change);
            else
                object.erase(key);
        }
        if (!pending_.empty() && !write_(file_, JsonText::of(object, 2) + "\n")) return false;
        // Cleared only once the writer has reported success; an earlier return or exception leaves
        // both pending_ and stored_ as they were.
        pending_.clear();
        if (!stored_) stored_ = std::make_unique<Document>();
        stored_->object = std::move(object);
        return true;
    } catch (...) {
        return false;
    }
}

void SimPreferenceStore::refuseChanges(bool refuse) {
    std::lock_guard lock(mutex_);
    refuseChanges_ = refuse;
}

void SimPreferenceStore::failSynchronize(bool fail) {
    std::lock_guard lock(mutex_);
    failSynchronize_ = fail;
}

}  // namespace kestrilo::platform
