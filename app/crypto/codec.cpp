/*
 * Joins buffers, converts Base64 in both directions and supplies random bytes and ids. Both b64d
 * overloads feed one decode template, which looks characters up in kDecode and ends in badBase64
 * on bad text. kDecode is filled from kAlphabet, the table b64e writes with, so the two directions
 * cannot drift apart. generateUuid draws its bytes from secureRandom. Nothing is kept between
 * calls.
 */
#include "crypto/codec.h"

#include "models/errors.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <type_traits>

namespace qel {

QByteArray concatBytes(const QList<QByteArray>& parts)
{
    qsizetype total = 0;
    for (const auto& p : parts)
        total += p.size();
    QByteArray out;
    out.reserve(total);
    for (const auto& p : parts)
        out.append(p);
    return out;
}

namespace {

// Base64 straight between bytes and the code units of a text: long values (a history of 10,000
// messages is several megabytes of Base64) are neither copied to Latin-1 first nor built twice.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character code to its 6-bit value, with -1 for codes outside the alphabet: 'A' gives 0,
// '/' gives 63, '=' gives -1.
struct DecodeTable {
    signed char v[128];
    constexpr DecodeTable() : v()
    {
        for (int i = 0; i < 128; ++i)
            v[i] = -1;
        for (int i = 0; i < 64; ++i)
            v[int(kAlphabet[i])] = static_cast<signed char>(i);
    }
};
constexpr DecodeTable kDecode;

[[noreturn]] void badBase64()
{
    throw FormatError(QStringLiteral("Invalid Base64 text"));
}

// Strict standard Base64 with padding.
template<typename Unit>
QByteArray decode(const Unit* s, qsizetype n)
{
    if (n % 4 != 0)
        badBase64();
    if (n == 0)
        return QByteArray();
    qsizetype pad = 0;
    if (s[n - 1] == Unit('='))
        pad = s[n - 2] == Unit('=') ? 2 : 1;
    // Four characters give three bytes, less one per padding character: "TWE=" has n = 4 and pad =
    // 1, so 4 / 4 * 3 - 1 = 2 bytes. The code below must fill exactly this size, because the
    // buffer starts uninitialized.
    QByteArray out(n / 4 * 3 - pad, Qt::Uninitialized);
    char* w = out.data();
    // The unsigned cast comes before the range test because a plain char above 127 may be negative
    // and would index in front of the table. '=' maps to -1, so padding anywhere but at the end
    // throws.
    const auto value = [](Unit c) -> unsigned {
        const auto u = static_cast<std::make_unsigned_t<Unit>>(c);
        if (u >= 128 || kDecode.v[u] < 0)
            badBase64();
        return unsigned(kDecode.v[u]);
    };
    const qsizetype full = n - (pad ? 4 : 0);
    for (qsizetype i = 0; i < full; i += 4) {
        const unsigned v = (value(s[i]) << 18) | (value(s[i + 1]) << 12) | (value(s[i + 2]) << 6) | value(s[i + 3]);
        w[0] = char(v >> 16);
        w[1] = char(v >> 8);
        w[2] = char(v);
        w += 3;
    }
    if (pad) {
        const Unit* q = s + full;
        unsigned v = (value(q[0]) << 18) | (value(q[1]) << 12);
        *w++ = char(v >> 16);
        if (pad == 1) {
            v |= value(q[2]) << 6;
            *w++ = char(v >> 8);
        }
    }
    return out;
}

}  // namespace

QByteArray b64d(const QByteArray& text)
{
    return decode(text.constData(), text.size());
}

QByteArray b64d(QStringView text)
{
    return decode(text.utf16(), text.size());
}

QString b64e(const QByteArray& bytes)
{
    const qsizetype n = bytes.size();
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, the last two being
    // '='.
    QString out((n + 2) / 3 * 4, Qt::Uninitialized);
    char16_t* w = reinterpret_cast<char16_t*>(out.data());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.constData());
    qsizetype i = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned v = (unsigned(s[i]) << 16) | (unsigned(s[i + 1]) << 8) | s[i + 2];
        w[0] = char16_t(kAlphabet[v >> 18]);
        w[1] = char16_t(kAlphabet[(v >> 12) & 63]);
        w[2] = char16_t(kAlphabet[(v >> 6) & 63]);
        w[3] = char16_t(kAlphabet[v & 63]);
        w += 4;
    }
    if (n - i == 1) {
        const unsigned v = unsigned(s[i]) << 16;
        w[0] = char16_t(kAlphabet[v >> 18]);
        w[1] = char16_t(kAlphabet[(v >> 12) & 63]);
        w[2] = u'=';
        w[3] = u'=';
    } else if (n - i == 2) {
        const unsigned v = (unsigned(s[i]) << 16) | (unsigned(s[i + 1]) << 8);
        w[0] = char16_t(kAlphabet[v >> 18]);
        w[1] = char16_t(kAlphabet[(v >> 12) & 63]);
        w[2] = char16_t(kAlphabet[(v >> 6) & 63]);
        w[3] = u'=';
    }
    return out;
}

QByteArray secureRandom(int count)
{
    QByteArray out(count, Qt::Uninitialized);
    // A failed generator throws, so uninitialized bytes do not reach the caller. A count of zero
    // skips the call and gives an empty array.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), count) != 1)
        throw std::runtime_error("secure random source failed");
    return out;
}

QString generateUuid()
{
    QByteArray b = secureRandom(16);
    // Fixes the version and variant bits and leaves the others random: 0xFF becomes 0x4F in byte 6
    // and 0xBF in byte 8.
    b[6] = char((uchar(b[6]) & 0x0F) | 0x40);
    b[8] = char((uchar(b[8]) & 0x3F) | 0x80);
    const QByteArray hex = b.toHex();
    return QString::fromLatin1(hex.mid(0, 8) + '-' + hex.mid(8, 4) + '-' + hex.mid(12, 4) + '-' + hex.mid(16, 4) + '-'
                               + hex.mid(20, 12));
}

}  // namespace qel
