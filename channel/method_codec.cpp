/*
 * Turns values, method calls and answers into a compact byte format and back. Encoding appends to
 * one buffer: a value is a tag byte followed by its payload, and lists and maps recurse. Decoding
 * runs one cursor over the input, bounds-checks each read and keeps the first failure in the
 * cursor, so the decode functions may ignore the intermediate results. A shared last step then
 * yields either a value that used up the whole input or a reason for refusal. The writing and
 * reading halves mirror each other, so a change to the layout must be made in both.
 */
#include "method_codec.h"

#include <cstring>
#include <unordered_set>

namespace qel::channel {

namespace {

// These numbers are the bytes on the wire, so renumbering one makes previously encoded data
// unreadable. True and false have a tag each and therefore need no payload.
enum Tag : std::uint8_t {
    tagNull = 0,
    tagTrue = 1,
    tagFalse = 2,
    tagInt = 3,
    tagDouble = 4,
    tagString = 5,
    tagList = 6,
    tagMap = 7,
};

// ---------------------------------------------------------------- writing

void putSize(Bytes& out, std::size_t n)
{
    // LEB128, at most five bytes (sizes above 2^32 - 1 are never written).
    auto v = static_cast<std::uint32_t>(n);
    // Seven bits go out per byte, lowest first, with the high bit meaning that more follow. 300 is
    // written as AC 02: the low seven bits 2C with the high bit set, then 300 >> 7 = 2.
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// Shifting instead of copying memory fixes the order as lowest byte first, whatever the byte order
// of the host.
void putU64(Bytes& out, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void putString(Bytes& out, const std::string& s)
{
    putSize(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

// A map with the one entry "a" = 1 becomes 13 bytes: tag 07, count 01, key length 01, the letter
// 61, tag 03 and the eight bytes of the number. Keys carry no tag, since they are always text.
void putValue(Bytes& out, const Value& v)
{
    if (v.isNull()) {
        out.push_back(tagNull);
    } else if (const auto b = v.asBool()) {
        out.push_back(*b ? tagTrue : tagFalse);
    } else if (const auto i = v.asInt()) {
        out.push_back(tagInt);
        // Negative numbers go out in two's complement, so -1 is eight FF bytes, and the cast back
        // in the reader restores the sign.
        putU64(out, static_cast<std::uint64_t>(*i));
    } else if (const auto d = v.asDouble()) {
        out.push_back(tagDouble);
        std::uint64_t bits = 0;
        // Copies the bit pattern rather than converting the number, so fractions survive exactly.
        std::memcpy(&bits, &*d, sizeof bits);
        putU64(out, bits);
    } else if (const auto s = v.asString()) {
        out.push_back(tagString);
        putString(out, *s);
    } else if (const auto* l = v.asList()) {
        out.push_back(tagList);
        putSize(out, l->size());
        for (const auto& e : *l)
            putValue(out, e);
    } else if (const auto* m = v.asMap()) {
        out.push_back(tagMap);
        // The count is of entries, not bytes; a reader has to walk the entries to find where the
        // map ends.
        putSize(out, m->size());
        for (const auto& [k, e] : *m) {
            putString(out, k);
            putValue(out, e);
        }
    }
}

// ---------------------------------------------------------------- reading

class Reader {
public:
    // Borrows the input without copying it, so the buffer must outlive the reader. Decoded strings
    // are copies and do not depend on it afterwards.
    Reader(const std::uint8_t* data, std::size_t size) : _p(data), _end(data + size) {}

    std::size_t remaining() const { return static_cast<std::size_t>(_end - _p); }
    bool failed() const { return !_error.empty(); }
    const std::string& error() const { return _error; }

    // Keeps only the first reason, which is the one closest to the cause, and returns false so
    // that callers can fail and return in one statement. The reason must not be empty, because an
    // empty one counts as no failure.
    bool fail(std::string why)
    {
        if (_error.empty())
            _error = std::move(why);
        return false;
    }

    bool byte(std::uint8_t& b)
    {
        if (remaining() < 1)
            return fail("truncated input");
        b = *_p++;
        return true;
    }

    bool u64(std::uint64_t& v)
    {
        if (remaining() < 8)
            return fail("truncated number");
        v = 0;
        for (int i = 0; i < 8; ++i)
            v |= static_cast<std::uint64_t>(_p[i]) << (8 * i);
        _p += 8;
        return true;
    }

    bool size(std::size_t& n)
    {
        std::uint64_t v = 0;
        // Five bytes carry 35 bits, hence the separate range check: a fifth byte of 10 would add
        // 2^32 and is refused, while 0F still fits.
        for (int i = 0; i < 5; ++i) {
            std::uint8_t b = 0;
            if (!byte(b))
                return false;
            v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) {
                if (v > 0xFFFFFFFFu)
                    return fail("size out of range");
                n = static_cast<std::size_t>(v);
                return true;
            }
        }
        return fail("size too long");
    }

    bool string(std::string& s)
    {
        std::size_t n = 0;
        if (!size(n))
            return false;
        // Compared with what is left before the cursor moves, so the pointer never passes the end
        // of the input.
        if (n > remaining())
            return fail("truncated text");
        s.assign(reinterpret_cast<const char*>(_p), n);
        _p += n;
        if (!isValidUtf8(s))
            return fail("text is not UTF-8");
        return true;
    }

    // Assigns the result only once the value is complete; a failure inside a list or map leaves it
    // untouched. The outermost value has depth 0, and one at exactly the maximum depth is still
    // accepted.
    bool value(Value& out, int depth)
    {
        if (depth > kMaxDepth)
            return fail("nesting too deep");
        std::uint8_t tag = 0;
        if (!byte(tag))
            return false;
        switch (tag) {
        case tagNull:
            out = Value();
            return true;
        case tagTrue:
        case tagFalse:
            out = Value(tag == tagTrue);
            return true;
        case tagInt: {
            std::uint64_t v = 0;
            if (!u64(v))
                return false;
            out = Value(static_cast<std::int64_t>(v));
            return true;
        }
        case tagDouble: {
            std::uint64_t bits = 0;
            if (!u64(bits))
                return false;
            double d = 0;
            std::memcpy(&d, &bits, sizeof d);
            out = Value(d);
            return true;
        }
        case tagString: {
            std::string s;
            if (!string(s))
                return false;
            out = Value(std::move(s));
            return true;
        }
        case tagList: {
            std::size_t n = 0;
            if (!size(n))
                return false;
            // Every element takes at least one byte: a count beyond the input is a lie, and
            // reserving for it would let a few bytes ask for gigabytes.
            if (n > remaining())
                return fail("truncated list");
            Value::List list;
            list.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                Value e;
                if (!value(e, depth + 1))
                    return false;
                list.push_back(std::move(e));
            }
            out = Value(std::move(list));
            return true;
        }
        case tagMap: {
            std::size_t n = 0;
            if (!size(n))
                return false;
            // An entry takes at least two bytes, the length byte of an empty key and the tag of
            // its value, so 10 remaining bytes can hold 5 entries at most.
            if (n > remaining() / 2)
                return fail("truncated map");
            Value::Map map;
            map.reserve(n);
            std::unordered_set<std::string> seen;
            for (std::size_t i = 0; i < n; ++i) {
                std::string key;
                if (!string(key))
                    return false;
                // The set gets its own copy of the key, because the original is moved into the map
                // below. The map is filled by appending, so entries keep their input order and
                // would not reveal a repeated key themselves.
                if (!seen.insert(key).second)
                    return fail("duplicate map key");
                Value e;
                if (!value(e, depth + 1))
                    return false;
                map.emplace_back(std::move(key), std::move(e));
            }
            out = Value(std::move(map));
            return true;
        }
        default:
            return fail("unknown value tag");
        }
    }

private:
    const std::uint8_t* _p;
    const std::uint8_t* _end;
    std::string _error;
};

template<typename T>
Decoded<T> refused(const Reader& r)
{
    return Decoded<T>{std::nullopt, r.error()};
}

// A failure recorded earlier takes precedence over leftover bytes, and a partly read value is
// dropped in both cases.
template<typename T>
Decoded<T> finish(Reader& r, T value)
{
    if (r.failed())
        return refused<T>(r);
    if (r.remaining() != 0)
        return Decoded<T>{std::nullopt, "trailing bytes"};
    return Decoded<T>{std::move(value), {}};
}

}  // namespace

std::optional<bool> Value::asBool() const
{
    if (const auto* b = std::get_if<bool>(&_v))
        return *b;
    return std::nullopt;
}

// Does not convert between kinds: a value holding the double 3.0 gives nothing here.
std::optional<std::int64_t> Value::asInt() const
{
    if (const auto* i = std::get_if<std::int64_t>(&_v))
        return *i;
    return std::nullopt;
}

std::optional<double> Value::asDouble() const
{
    if (const auto* d = std::get_if<double>(&_v))
        return *d;
    return std::nullopt;
}

std::optional<std::string> Value::asString() const
{
    if (const auto* s = std::get_if<std::string>(&_v))
        return *s;
    return std::nullopt;
}

// Searches linearly and returns the first match, or null when the key is absent or this is not a
// map. The pointer refers into this value and is good only while the map stays unchanged.
const Value* Value::find(std::string_view key) const
{
    const auto* m = asMap();
    if (!m)
        return nullptr;
    for (const auto& [k, v] : *m)
        if (k == key)
            return &v;
    return nullptr;
}

bool isValidUtf8(std::string_view s)
{
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra = 0;
        std::uint32_t cp = 0;
        // C0 and C1 could only begin overlong forms of ASCII, and bytes from F5 up would exceed
        // 10FFFF, so neither range is accepted as a first byte.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i - 1 < static_cast<std::size_t>(extra))
            return false;
        for (int k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 82 and ends as
            // 20AC, the euro sign.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The first byte alone cannot rule out everything: E0 80 80 is an overlong zero, F4 90 80
        // 80 gives 110000, and ED A0 80 gives the surrogate D800.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

Bytes encodeValue(const Value& value)
{
    Bytes out;
    putValue(out, value);
    return out;
}

Decoded<Value> decodeValue(const std::uint8_t* data, std::size_t size)
{
    Reader r(data, size);
    Value v;
    r.value(v, 0);
    return finish(r, std::move(v));
}

Bytes encodeMethodCall(const MethodCall& call)
{
    Bytes out;
    putString(out, call.method);
    putValue(out, call.argument);
    return out;
}

Decoded<MethodCall> decodeMethodCall(const std::uint8_t* data, std::size_t size)
{
    Reader r(data, size);
    MethodCall call;
    if (r.string(call.method))
        r.value(call.argument, 0);
    // Checked only after a clean read, so a damaged argument is reported ahead of an empty name.
    if (!r.failed() && call.method.empty())
        return Decoded<MethodCall>{std::nullopt, "empty method name"};
    return finish(r, std::move(call));
}

Bytes encodeAnswer(const Answer& answer)
{
    Bytes out;
    // The enumerator's own number is written, so it must agree with the cases 0, 1 and 2 in
    // decodeAnswer.
    out.push_back(static_cast<std::uint8_t>(answer.kind));
    switch (answer.kind) {
    case Answer::Kind::success:
        putValue(out, answer.value);
        break;
    case Answer::Kind::error:
        putString(out, answer.code);
        putString(out, answer.message);
        break;
    case Answer::Kind::notImplemented:
        break;
    }
    return out;
}

Decoded<Answer> decodeAnswer(const std::uint8_t* data, std::size_t size)
{
    Reader r(data, size);
    std::uint8_t kind = 0;
    Answer a;
    if (r.byte(kind)) {
        switch (kind) {
        case 0:
            a.kind = Answer::Kind::success;
            r.value(a.value, 0);
            break;
        case 1:
            a.kind = Answer::Kind::error;
            if (r.string(a.code))
                r.string(a.message);
            break;
        case 2:
            // This kind has no payload; any byte after it is refused as trailing.
            a.kind = Answer::Kind::notImplemented;
            break;
        default:
            r.fail("unknown answer kind");
        }
    }
    return finish(r, std::move(a));
}

}  // namespace qel::channel
