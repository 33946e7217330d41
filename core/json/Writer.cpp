/*
 * Turns a Value tree into JSON text by walking it depth first. write creates one TextWriter, whose
 * value method picks the form by kind and calls itself through array and object for nested values.
 * The text gathers in a single buffer, and a number that cannot be written stops the walk: false
 * travels up through the callers and write returns the stored message. Strings and member keys
 * both go through appendQuoted, which also works on its own.
 */
#include "core/json/Writer.h"

#include <charconv>
#include <cmath>

#include "core/text/Utf8.h"

namespace kestrilo::json {
namespace {

constexpr double kTwoTo53 = 9007199254740992.0;

// Holds the state of one write: the layout, the text so far and the error message. Use a fresh one
// for each document.
class TextWriter {
public:
    explicit TextWriter(Layout layout) : pretty_(layout == Layout::Pretty) {}

    // `depth` is the nesting level of `v` and sets only the indentation. After false, out_ holds a
    // partial text that must not be used. Each nesting level of arrays or objects uses more of the
    // call stack.
    bool value(const Value& v, int depth) {
        switch (v.kind()) {
            case Value::Kind::Null: out_ += "null"; return true;
            case Value::Kind::Bool: out_ += *v.asBool() ? "true" : "false"; return true;
            case Value::Kind::Int: appendInt(*v.rawInt()); return true;
            case Value::Kind::Double: return appendDouble(*v.rawDouble());
            case Value::Kind::String: appendQuoted(out_, *v.asString()); return true;
            case Value::Kind::Array: return array(*v.asArray(), depth);
            case Value::Kind::Object: return object(*v.asObject(), depth);
        }
        return false;
    }

    // Moves the buffer out, so call it last and once.
    std::string take() { return std::move(out_); }
    const std::string& error() const { return error_; }

private:
    bool array(const Array& a, int depth) {
        // Handled apart so that the pretty layout gives [] and not brackets on two lines.
        if (a.empty()) {
            out_ += "[]";
            return true;
        }
        out_ += '[';
        bool first = true;
        for (const auto& element : a) {
            if (!first) out_ += ',';
            first = false;
            // Elements sit one level deeper than their brackets. Pretty [1] at depth 0 becomes
            // "[", a line with two spaces and 1, then "]" on its own line.
            newline(depth + 1);
            if (!value(element, depth + 1)) return false;
        }
        newline(depth);
        out_ += ']';
        return true;
    }

    bool object(const Object& o, int depth) {
        if (o.empty()) {
            out_ += "{}";
            return true;
        }
        out_ += '{';
        bool first = true;
        // Members are written as stored, without a check for repeated keys.
        for (const auto& m : o) {
            if (!first) out_ += ',';
            first = false;
            newline(depth + 1);
            appendQuoted(out_, m.key);
            out_ += pretty_ ? ": " : ":";
            if (!value(m.value, depth + 1)) return false;
        }
        newline(depth);
        out_ += '}';
        return true;
    }

    void newline(int depth) {
        if (!pretty_) return;
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth) * 2, ' ');
    }

    void appendInt(std::int64_t n) {
        // The longest int64, -9223372036854775808, takes 20 characters, so to_chars cannot run out
        // of room and `ec` needs no check.
        char buffer[24];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
        out_.append(buffer, end);
    }

    bool appendDouble(double d) {
        // Must come first: the cast to int64 below is undefined for NaN and infinity.
        if (!std::isfinite(d)) {
            error_ = "a NaN or infinite number cannot be written as JSON";
            return false;
        }
        // Below 2^53 the cast is exact, so 3.0 is written as 3.
        if (std::trunc(d) == d && std::fabs(d) < kTwoTo53) {
            appendInt(static_cast<std::int64_t>(d));  // also writes -0.0 as 0
            return true;
        }
        // A whole number this large is written with an exponent, so that it reads
        // as the floating-point number it is rather than as an exact integer.
        char buffer[32];
        // 2^53 comes out as 9.007199254740992e+15, while 0.5 takes the plain shortest form. Both
        // forms read back as the same double and fit in 32 characters.
        auto [end, ec] = std::trunc(d) == d ? std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific)
                                            : std::to_chars(buffer, buffer + sizeof buffer, d);
        out_.append(buffer, end);
        return true;
    }

    bool pretty_;
    std::string out_;
    std::string error_;
};

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    text::forEachCodePoint(text, [&](char32_t cp, std::string_view bytes) {
        switch (cp) {
            case '"': out += "\\\""; return;
            case '\\': out += "\\\\"; return;
            case '\b': out += "\\b"; return;
            case '\f': out += "\\f"; return;
            case '\n': out += "\\n"; return;
            case '\r': out += "\\r"; return;
            case '\t': out += "\\t"; return;
            default: break;
        }
        if (cp < 0x20) {
            out += "\\u00";
            out += kHex[cp >> 4];
            out += kHex[cp & 0xF];
        } else if (cp == text::kReplacementCharacter && bytes != text::kReplacementUtf8) {
            out += text::kReplacementUtf8;  // an invalid sequence
        } else {
            out += bytes;
        }
    });
    out += '"';
}

Result<std::string> write(const Value& value, Layout layout) {
    TextWriter writer(layout);
    // On failure the partial text is dropped with the writer, so a caller gets either a whole
    // document or an error.
    if (!writer.value(value, 0)) return json::fail(writer.error());
    return writer.take();
}

}  // namespace kestrilo::json
