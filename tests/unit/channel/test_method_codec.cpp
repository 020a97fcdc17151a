/*
 * Checks a binary codec for nested values, method calls and answers by sending them through encode
 * and decode, and by feeding the decoder bytes it must refuse. A decode result holds either a
 * value or an error text, so the tests ask ok() before they touch the value. One nested sample is
 * shared by the round-trip, lookup, truncation and random-input tests. The refusal tests cover cut
 * input, bad sizes and text, duplicate keys and excessive nesting, each of which must end in an
 * error and not in a crash.
 */
#include "method_codec.h"

#include <QTest>

#include <cmath>
#include <limits>

using namespace qel::channel;

// Both types are used as test data columns, which QVariant can only carry once they are declared.
Q_DECLARE_METATYPE(qel::channel::Value)
Q_DECLARE_METATYPE(qel::channel::Bytes)

namespace {

// Lets the malformed inputs be written as plain numbers and characters; each is narrowed to one
// byte, so values should stay within 0 to 255.
Bytes bytes(std::initializer_list<int> list)
{
    Bytes b;
    for (int v : list)
        b.push_back(static_cast<std::uint8_t>(v));
    return b;
}

// A map holding a list, which in turn holds another map and an empty list, with Cyrillic text,
// empty text and null among the leaves. The lookup test relies on its layout.
Value sample()
{
    Value::Map inner;
    inner.emplace_back("title", Value("Привет"));
    inner.emplace_back("body", Value(""));
    inner.emplace_back("peerId", Value());
    // The inner map stands at index 3, where mapKeepsOrderAndFinds looks for it; adding an element
    // before it shifts that index.
    Value::List list{Value(true), Value(std::int64_t(-5)), Value(2.5), Value(inner), Value(Value::List{})};
    Value::Map top;
    top.emplace_back("list", Value(list));
    top.emplace_back("emoji", Value("\xF0\x9F\x98\x80"));
    return Value(top);
}

}  // namespace

class TestMethodCodec : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void valueRoundTrip_data()
    {
        QTest::addColumn<Value>("value");
        QTest::newRow("null") << Value();
        QTest::newRow("true") << Value(true);
        QTest::newRow("false") << Value(false);
        QTest::newRow("zero") << Value(0);
        // The ends of the range would show a sign or width lost on the way.
        QTest::newRow("int64 min") << Value(std::numeric_limits<std::int64_t>::min());
        QTest::newRow("int64 max") << Value(std::numeric_limits<std::int64_t>::max());
        QTest::newRow("double") << Value(-1234.5678e-9);
        QTest::newRow("infinity") << Value(std::numeric_limits<double>::infinity());
        QTest::newRow("empty text") << Value("");
        QTest::newRow("cyrillic") << Value("Выйти из QEL");
        // Seven size bits per byte: two bytes reach 16383 and three reach 2097151, so 70000 needs
        // the third.
        QTest::newRow("long text") << Value(std::string(70000, 'x'));  // size takes three bytes
        QTest::newRow("empty map") << Value(Value::Map{});
        QTest::newRow("nested") << sample();
    }
    void valueRoundTrip()
    {
        QFETCH(Value, value);
        const Bytes encoded = encodeValue(value);
        const auto decoded = decodeValue(encoded);
        // Passes the decoder's own error text on, so a failing row says why it was refused.
        QVERIFY2(decoded.ok(), decoded.error.c_str());
        QVERIFY(*decoded.value == value);
        // Integers and doubles stay apart: 1 and 1.0 are different values on the wire.
        QVERIFY(!(Value(1) == Value(1.0)));
    }

    // NaN compares unequal to itself, so it cannot be a row of the round-trip table, which uses
    // ==, and is checked with isnan instead.
    void nanSurvives()
    {
        const auto d = decodeValue(encodeValue(Value(std::numeric_limits<double>::quiet_NaN())));
        QVERIFY(d.ok());
        QVERIFY(std::isnan(*d.value->asDouble()));
    }

    // Entries keep the order in which they were added. find() tells a key that holds null (a
    // pointer to a null value) from an absent key (nullptr), and also gives nullptr on a value
    // that is not a map.
    void mapKeepsOrderAndFinds()
    {
        const auto d = decodeValue(encodeValue(sample()));
        QVERIFY(d.ok());
        const Value* list = d.value->find("list");
        QVERIFY(list && list->isList());
        const Value& inner = (*list->asList())[3];
        QCOMPARE(QString::fromStdString(inner.asMap()->front().first), QStringLiteral("title"));
        QCOMPARE(QString::fromStdString(*inner.find("title")->asString()), QStringLiteral("Привет"));
        QVERIFY(inner.find("peerId")->isNull());
        QVERIFY(inner.find("absent") == nullptr);
        QVERIFY(Value(3).find("x") == nullptr);  // not a map
    }

    void callAndAnswerRoundTrip()
    {
        const MethodCall call{"showNotification", sample()};
        const auto c = decodeMethodCall(encodeMethodCall(call));
        QVERIFY(c.ok());
        QVERIFY(*c.value == call);

        // Success without a value, a failure with empty texts and not-implemented carry little or
        // nothing, so they are the ones most easily confused after decoding.
        const Answer answers[] = {Answer::success(), Answer::success(Value(true)), Answer::failure("E", "нет окна"),
                                  Answer::failure("", ""), Answer::notImplemented()};
        for (const Answer& a : answers) {
            const auto d = decodeAnswer(encodeAnswer(a));
            QVERIFY2(d.ok(), d.error.c_str());
            QVERIFY(*d.value == a);
        }
    }

    // Every strict prefix of a valid encoding is refused, and so is the encoding with a byte
    // added; this is where an over-read would show under the sanitizers.
    void everyTruncationIsRefused()
    {
        // One encoding of each kind is cut at every length from 0, the empty input, to one byte
        // short of whole.
        const Bytes value = encodeValue(sample());
        const Bytes call = encodeMethodCall({"trayAction", Value("exit")});
        const Bytes answer = encodeAnswer(Answer::failure("code", "message"));
        for (std::size_t n = 0; n < value.size(); ++n) {
            const Bytes cut(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n));
            QVERIFY2(!decodeValue(cut).ok(), qPrintable(QString::number(n)));
        }
        for (std::size_t n = 0; n < call.size(); ++n)
            QVERIFY(!decodeMethodCall(Bytes(call.begin(), call.begin() + static_cast<std::ptrdiff_t>(n))).ok());
        for (std::size_t n = 0; n < answer.size(); ++n)
            QVERIFY(!decodeAnswer(Bytes(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(n))).ok());
        // A complete value followed by one more byte must fail too, and with its own error text,
        // so the decoder has to check that it used up the input.
        Bytes longer = value;
        longer.push_back(0);
        QCOMPARE(QString::fromStdString(decodeValue(longer).error), QStringLiteral("trailing bytes"));
    }

    // The first byte is the tag: here 3 leads an integer, 5 a text, 6 a list and 7 a map. Texts,
    // lists and maps go on with a size or count in groups of seven bits, low group first, where a
    // set top bit means another byte follows.
    void malformed_data()
    {
        QTest::addColumn<Bytes>("input");
        QTest::newRow("unknown tag") << bytes({9});
        QTest::newRow("int short") << bytes({3, 1, 2, 3});
        QTest::newRow("text longer than input") << bytes({5, 10, 'a', 'b'});
        QTest::newRow("overlong utf8") << bytes({5, 2, 0xC0, 0xAF});
        // ED A0 80 would decode to U+D800, half of a surrogate pair, which UTF-8 does not allow.
        QTest::newRow("surrogate utf8") << bytes({5, 3, 0xED, 0xA0, 0x80});
        QTest::newRow("beyond U+10FFFF") << bytes({5, 4, 0xF4, 0x90, 0x80, 0x80});
        QTest::newRow("cut utf8 sequence") << bytes({5, 2, 0xE2, 0x82});
        QTest::newRow("size of six bytes") << bytes({5, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00});
        // Five bytes give 35 bits, so this size is 2^35 - 1; cutting it to 32 bits would hide the
        // excess.
        QTest::newRow("size above 32 bits") << bytes({5, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
        // The count is 4294967295 with one byte behind it. It must be refused without first
        // reserving room for that many elements.
        QTest::newRow("huge list count") << bytes({6, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0});
        QTest::newRow("huge map count") << bytes({7, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0});
        // Two entries, both with the one-letter key k but with different values; neither the first
        // nor the last may win silently.
        QTest::newRow("duplicate key") << bytes({7, 2, 1, 'k', 0, 1, 'k', 1});
        QTest::newRow("map key not utf8") << bytes({7, 1, 1, 0xFF, 0});
    }
    void malformed()
    {
        QFETCH(Bytes, input);
        const auto d = decodeValue(input);
        QVERIFY(!d.ok());
        QVERIFY(!d.error.empty());
    }

    // The wrappers have rules of their own beyond those of the value inside. The last check is the
    // smallest valid call, a one-letter name and a null argument, and shows that the refusals
    // above are not due to the helper.
    void malformedEnvelopes()
    {
        QVERIFY(!decodeAnswer(bytes({3})).ok());                  // unknown answer kind
        QVERIFY(!decodeAnswer(bytes({2, 0})).ok());               // not-implemented carries nothing
        QVERIFY(!decodeMethodCall(bytes({0, 0})).ok());           // empty method name
        QVERIFY(!decodeMethodCall(bytes({1, 'x'})).ok());         // no argument
        QVERIFY(decodeMethodCall(bytes({1, 'x', 0})).ok());
    }

    // Each pair of bytes opens a list of one element, so 200001 bytes describe 100000 levels. The
    // depth must be limited while decoding, since one recursive call per level could use up the
    // stack.
    void deepNestingIsRefusedWithoutExhaustingTheStack()
    {
        Bytes deep;
        for (int i = 0; i < 100000; ++i) {
            deep.push_back(6);
            deep.push_back(1);
        }
        deep.push_back(0);
        const auto d = decodeValue(deep);
        QVERIFY(!d.ok());
        QCOMPARE(QString::fromStdString(d.error), QStringLiteral("nesting too deep"));

        // The other side of the limit: null inside exactly kMaxDepth lists must still be accepted.
        Value v;
        for (int i = 0; i < kMaxDepth; ++i)
            v = Value(Value::List{v});
        QVERIFY(decodeValue(encodeValue(v)).ok());
    }

    // Random bytes: the decoder must answer (either way) for every input, never crash.
    void randomInputNeverCrashes()
    {
        // A fixed seed gives the same inputs on each run, so a failure can be repeated.
        std::uint32_t seed = 12345;
        auto next = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            // Takes the top byte, because the low bits of such a generator repeat after short
            // periods.
            return static_cast<std::uint8_t>(seed >> 24);
        };
        const Bytes good = encodeValue(sample());
        for (int round = 0; round < 3000; ++round) {
            // Starts from a valid encoding and changes up to three bytes, which gets deeper into
            // the decoder than pure noise, most of which would fail at the first tag.
            Bytes b = good;
            for (int k = 0; k < 3; ++k)
                b[next() % b.size()] = next();
            (void)decodeValue(b);
            (void)decodeAnswer(b);
            (void)decodeMethodCall(b);
        }
    }
};

QTEST_GUILESS_MAIN(TestMethodCodec)
#include "test_method_codec.moc"
