#include "core/json/Parser.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <unordered_map>

namespace kestrilo::json {
namespace {

// Builds our tree from nlohmann's SAX events. Containers under construction
// live on an explicit stack, so depth is bounded by the limit, not recursion.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit TreeBuilder(const ParseLimits& limits) : limits_(limits) {}

    bool null() override { return put(Value()); }
    bool boolean(bool v) override { return put(Value(v)); }
    bool number_integer(number_integer_t v) override { return put(Value(static_cast<std::int64_t>(v))); }
    bool number_unsigned(number_unsigned_t v) override {
        if (v <= static_cast<number_unsigned_t>(INT64_MAX)) return put(Value(static_cast<std::int64_t>(v)));
        return put(Value::integerPastInt64(static_cast<double>(v)));
    }
    bool number_float(number_float_t v, const string_t& literal) override {
        // An integer literal comes here only when it lies past int64 (below
        // -2^63 or past 2^64). Its nearest double may be -2^63 itself, so the
        // value says that the literal was out of range.
        if (literal.find_first_not_of("-0123456789") == string_t::npos)
            return put(Value::integerPastInt64(static_cast<double>(v)));
        return put(Value(static_cast<double>(v)));
    }
    bool string(string_t& v) override { return put(Value(std::move(v))); }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(Value(Object())); }
    bool key(string_t& k) override {
        frames_.back().pendingKey = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value(Array())); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        if (error_.empty()) error_ = ex.what();
        errorPosition_ = position;
        return false;
    }

    Result<Value> finish(bool ok) {
        if (!ok || !error_.empty()) {
            std::string message = error_.empty() ? std::string("malformed JSON") : error_;
            return json::fail(std::move(message));
        }
        return std::move(root_);
    }

private:
    struct Frame {
        Value container;
        std::string pendingKey;
        // Only large objects get an index; small ones are searched linearly.
        std::unordered_map<std::string, std::size_t> keyIndex;
    };

    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    bool open(Value container) {
        if (frames_.size() >= limits_.maxDepth)
            return fail(fmt::format("nesting deeper than {} levels", limits_.maxDepth));
        frames_.push_back(Frame{std::move(container), {}, {}});
        return true;
    }

    bool close() {
        Value done = std::move(frames_.back().container);
        frames_.pop_back();
        return put(std::move(done));
    }

    bool put(Value v) {
        if (frames_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Frame& top = frames_.back();
        if (auto* array = top.container.asArray()) {
            array->push_back(std::move(v));
            return true;
        }
        auto& members = top.container.asObject()->members();
        constexpr std::size_t kIndexFrom = 16;
        if (members.size() >= kIndexFrom && top.keyIndex.empty())
            for (std::size_t i = 0; i < members.size(); ++i) top.keyIndex.emplace(members[i].key, i);
        if (!top.keyIndex.empty()) {
            auto [it, inserted] = top.keyIndex.emplace(top.pendingKey, members.size());
            if (!inserted) {
                members[it->second].value = std::move(v);
                return true;
            }
            members.push_back(Member{std::move(top.pendingKey), std::move(v)});
            return true;
        }
        for (auto& m : members) {
            if (m.key == top.pendingKey) {
                m.value = std::move(v);
                return true;
            }
        }
        members.push_back(Member{std::move(top.pendingKey), std::move(v)});
        return true;
    }

    const ParseLimits& limits_;
    std::vector<Frame> frames_;
    Value root_;
    std::string error_;
    std::size_t errorPosition_ = 0;
};

}  // namespace

Result<Value> parse(std::string_view text, const ParseLimits& limits) {
    if (text.size() > limits.maxBytes)
        return json::fail(fmt::format("document of {} bytes is larger than the limit of {}", text.size(), limits.maxBytes));
    // nlohmann's reader takes a NUL byte for the end of the text, as in a C
    // string, so "{}\0x" would read as "{}". No JSON text holds a raw NUL.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return json::fail(fmt::format("NUL byte at offset {}", nul));
    TreeBuilder builder(limits);
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& ex) {
        return json::fail(ex.what());
    }
    return builder.finish(ok);
}

}  // namespace kestrilo::json
