#pragma once

// The tagged binary encoding of the desktop channel: a value is one tag byte followed by its
// payload; a method call is a method name and one argument value; an answer is a value, an error
// with a code and a message, or "not implemented". Decoding never reads past the input and
// reports malformed input as an error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qel::channel {

using Bytes = std::vector<std::uint8_t>;

class Value {
public:
    using List = std::vector<Value>;
    // Keys are unique; the order of insertion is kept on the wire.
    using Map = std::vector<std::pair<std::string, Value>>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : _v(b) {}
    Value(int i) : _v(static_cast<std::int64_t>(i)) {}
    Value(std::int64_t i) : _v(i) {}
    Value(double d) : _v(d) {}
    Value(const char* s) : _v(std::string(s)) {}
    Value(std::string s) : _v(std::move(s)) {}
    Value(List l) : _v(std::move(l)) {}
    Value(Map m) : _v(std::move(m)) {}

    bool isNull() const { return std::holds_alternative<std::monostate>(_v); }
    bool isBool() const { return std::holds_alternative<bool>(_v); }
    bool isInt() const { return std::holds_alternative<std::int64_t>(_v); }
    bool isDouble() const { return std::holds_alternative<double>(_v); }
    bool isString() const { return std::holds_alternative<std::string>(_v); }
    bool isList() const { return std::holds_alternative<List>(_v); }
    bool isMap() const { return std::holds_alternative<Map>(_v); }

    // Typed reads; nullopt / nullptr when the value has another type.
    std::optional<bool> asBool() const;
    std::optional<std::int64_t> asInt() const;
    std::optional<double> asDouble() const;
    std::optional<std::string> asString() const;
    const List* asList() const { return std::get_if<List>(&_v); }
    const Map* asMap() const { return std::get_if<Map>(&_v); }

    // The entry of a map under `key`; nullptr when this is no map or the key is absent.
    const Value* find(std::string_view key) const;

    bool operator==(const Value& other) const { return _v == other._v; }

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Map> _v;
};

// The outcome of decoding: a value, or the reason the input was refused.
template<typename T>
struct Decoded {
    std::optional<T> value;
    std::string error;
    bool ok() const { return value.has_value(); }
};

struct MethodCall {
    std::string method;
    Value argument;
    bool operator==(const MethodCall&) const = default;
};

struct Answer {
    enum class Kind : std::uint8_t { success = 0, error = 1, notImplemented = 2 };
    Kind kind = Kind::success;
    Value value;          // success only
    std::string code;     // error only
    std::string message;  // error only

    static Answer success(Value v = {}) { return Answer{Kind::success, std::move(v), {}, {}}; }
    static Answer failure(std::string code, std::string message)
    {
        return Answer{Kind::error, {}, std::move(code), std::move(message)};
    }
    static Answer notImplemented() { return Answer{Kind::notImplemented, {}, {}, {}}; }
    bool isSuccess() const { return kind == Kind::success; }
    bool operator==(const Answer&) const = default;
};

// Nesting deeper than this is refused, so that hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 64;

Bytes encodeValue(const Value& value);
Decoded<Value> decodeValue(const std::uint8_t* data, std::size_t size);
inline Decoded<Value> decodeValue(const Bytes& b) { return decodeValue(b.data(), b.size()); }

Bytes encodeMethodCall(const MethodCall& call);
Decoded<MethodCall> decodeMethodCall(const std::uint8_t* data, std::size_t size);
inline Decoded<MethodCall> decodeMethodCall(const Bytes& b) { return decodeMethodCall(b.data(), b.size()); }

Bytes encodeAnswer(const Answer& answer);
Decoded<Answer> decodeAnswer(const std::uint8_t* data, std::size_t size);
inline Decoded<Answer> decodeAnswer(const Bytes& b) { return decodeAnswer(b.data(), b.size()); }

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool isValidUtf8(std::string_view s);

}  // namespace qel::channel
