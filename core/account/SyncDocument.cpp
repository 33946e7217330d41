#include "core/account/SyncDocument.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace kestrilo {
namespace {

using Bounds = SyncDocument::Bounds;

// How an object or array at a path is bounded: how many entries it keeps,
// and whether it may keep some entries when the size runs out (the tables
// the merge cuts into units) or goes whole (an entry of them, one unit).
struct Table {
    std::size_t entries = Bounds::members;
    bool divisible = false;
};

// Array elements appear in paths as this.
constexpr std::string_view kElement = "[]";

Table tableAt(const std::vector<std::string_view>& path) {
    const auto is = [&](std::initializer_list<std::string_view> expected) {
        return std::equal(path.begin(), path.end(), expected.begin(), expected.end());
    };
    if (path.empty() || is({"shared"}) || is({"platforms"}) || is({"platforms", "mac"})) return {Bounds::members, true};
    if (is({"shared", "knownMice"})) return {Bounds::knownMice, true};
    if (is({"shared", "devices"})) return {Bounds::devices, true};
    if (is({"shared", "gestures"}) || is({"platforms", "mac", "triggers"}) || is({"platforms", "mac", "buttons"}))
        return {Bounds::buttons, true};
    if (path.size() == 3 && path[0] == "shared" && path[1] == "gestures") return {Bounds::members, true};
    if (is({"platforms", "mac", "games"})) return {Bounds::games, true};
    return {};
}

// The members of an object in the order they are kept: at the root and in
// "platforms" what this edition needs comes first.
std::vector<const JSONValue::Object::value_type*> inKeepingOrder(const JSONValue::Object& object,
                                                                  const std::vector<std::string_view>& path) {
    std::vector<std::string_view> first;
    if (path.empty()) first = {"schemaVersion", "shared", "platforms"};
    if (path.size() == 1 && path[0] == "platforms") first = {"mac"};
    std::vector<const JSONValue::Object::value_type*> order;
    order.reserve(object.size());
    for (std::string_view key : first)
        if (auto it = object.find(std::string(key)); it != object.end()) order.push_back(&*it);
    for (const auto& member : object)
        if (std::find(first.begin(), first.end(), member.first) == first.end()) order.push_back(&member);
    return order;
}

// Walks a document keeping what fits. `cut` tells a caller that something
// inside a value went (a string too long, a value too deep, entries over a
// count, or no room left): a table keeps the rest, an entry of one goes
// whole, so that no unit is kept half.
class Bounder {
public:
    std::optional<JSONValue> value(const JSONValue& v, bool& cut) {
        if (const std::string* text = v.string()) {
            if (text->size() > Bounds::stringBytes) {
                cut = true;
                return std::nullopt;
            }
            return take(text->size() + 3, v, cut);
        }
        if (const JSONValue::Array* array = v.array()) return container(*array, cut);
        if (const JSONValue::Object* object = v.object()) return container(*object, cut);
        return take(8, v, cut);
    }

private:
    std::optional<JSONValue> take(std::size_t cost, const JSONValue& v, bool& cut) {
        if (used_ + cost > Bounds::documentBytes) {
            cut = true;
            return std::nullopt;
        }
        used_ += cost;
        return v;
    }

    // One entry of a container at the current path: kept, or gone with
    // the room it took given back.
    template <class Add>
    void entry(std::string_view key, const JSONValue& v, bool& cut, Add add) {
        const std::size_t before = used_;
        used_ += key.size() + 4;
        path_.push_back(key);
        bool entryCut = false;
        std::optional<JSONValue> kept;
        if (used_ <= Bounds::documentBytes)
            kept = value(v, entryCut);
        else
            entryCut = true;
        const bool partly = entryCut && (v.object() || v.array()) && !tableAt(path_).divisible;
        path_.pop_back();
        cut = cut || entryCut;
        if (!kept || partly) {
            used_ = before;
            return;
        }
        add(std::move(*kept));
    }

    template <class Container, class Each>
    bool open(const Container& container, bool& cut, Each each) {
        if (path_.size() >= Bounds::depth) {
            cut = true;
            return false;
        }
        const Table table = tableAt(path_);
        std::size_t count = 0;
        each(table.entries, count);
        if (count < container.size()) cut = true;
        used_ += 2;
        return true;
    }

    std::optional<JSONValue> container(const JSONValue::Object& object, bool& cut) {
        JSONValue::Object out;
        const bool opened = open(object, cut, [&](std::size_t limit, std::size_t& seen) {
            for (const auto* member : inKeepingOrder(object, path_)) {
                if (out.size() == limit) break;
                ++seen;
                if (member->first.size() > Bounds::stringBytes) {
                    cut = true;
                    continue;
                }
                entry(member->first, member->second, cut,
                      [&](JSONValue kept) { out.emplace(member->first, std::move(kept)); });
            }
        });
        if (!opened) return std::nullopt;
        return JSONValue(std::move(out));
    }

    std::optional<JSONValue> container(const JSONValue::Array& array, bool& cut) {
        JSONValue::Array out;
        const bool opened = open(array, cut, [&](std::size_t limit, std::size_t& seen) {
            for (const JSONValue& element : array) {
                if (out.size() == limit) break;
                ++seen;
                entry(kElement, element, cut, [&](JSONValue kept) { out.push_back(std::move(kept)); });
            }
        });
        if (!opened) return std::nullopt;
        return JSONValue(std::move(out));
    }

    std::size_t used_ = 0;
    std::vector<std::string_view> path_;
};

}  // namespace

SyncDocument SyncDocument::bounded() const {
    Bounder bounder;
    bool cut = false;
    std::optional<JSONValue> kept = bounder.value(JSONValue(root), cut);
    if (!kept || !kept->object()) return SyncDocument();
    return SyncDocument(std::move(*kept->object()));
}

SyncDocument SyncDocument::withoutNulls() const {
    return SyncDocument(*JSONValue(root).withoutNulls().object());
}

json::Value SyncDocument::toJSON() const { return JSONValue(root).toJSON(); }

json::Result<SyncDocument> SyncDocument::fromJSON(const json::Value& v) {
    if (!v.isObject()) return json::fail("a sync document must be an object");
    auto tree = KESTRILO_TRY(JSONValue::fromJSON(v));
    return SyncDocument(*tree.object());
}

bool operator==(const SyncDocument& a, const SyncDocument& b) {
    if (a.root.size() != b.root.size()) return false;
    return JSONValue(a.root) == JSONValue(b.root);
}

}  // namespace kestrilo
