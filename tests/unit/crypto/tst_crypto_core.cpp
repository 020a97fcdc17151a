// The synchronous encryption core: primitives against published vectors, identity material,
// X3DH, the Double Ratchet, media payloads and the local store's value format.

#include "test_helpers.h"

#include "crypto/codec.h"
#include "crypto/identity.h"
#include "crypto/media_crypto.h"
#include "crypto/primitives.h"
#include "crypto/ratchet.h"
#include "storage/sealed_value.h"
#include "crypto/x3dh.h"
#include "models/errors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

using namespace qel;
using qel::test::errorOf;
using qel::test::hex;

namespace {

// Text that is not a JSON object comes back as an empty object, without an error.
QJsonObject parse(const QByteArray& json)
{
    return QJsonDocument::fromJson(json).object();
}

// A small scanner is used because QJsonObject sorts its keys, so parsing would lose the written
// order that the tests compare. For {"a":"b","c":{"d":1}} it returns a and c: b is a value, and d
// lies one level too deep.
QStringList topLevelKeys(const QByteArray& json)
{
    // Keys of a compact object written by JsonWriter, in written order (values contain no
    // nested objects except "skipped", which is skipped over here).
    QStringList keys;
    // 1 means directly inside the outermost object, the only level whose keys are collected.
    int depth = 0;
    bool inString = false;
    QString current;
    bool readingKey = false;
    bool expectKey = false;
    for (int i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            // Steps over the escaped character, so that \" does not end the string. The escaped
            // character is not added to the key either, which is enough for plain key names.
            if (c == '\\') {
                ++i;
                continue;
            }
            if (c == '"') {
                inString = false;
                if (readingKey)
                    keys << current;
                readingKey = false;
            } else if (readingKey) {
                current += QLatin1Char(c);
            }
            continue;
        }
        if (c == '"') {
            inString = true;
            // A string is a key only when it follows the opening brace or a comma at the top
            // level. expectKey is cleared right after, so the string behind the colon counts as a
            // value.
            readingKey = depth == 1 && expectKey;
            current.clear();
            expectKey = false;
        } else if (c == '{' || c == '[') {
            ++depth;
            // Becomes true only for the outermost bracket. Entering a nested object clears it, and
            // the next comma at depth 1 sets it again.
            expectKey = depth == 1;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 1) {
            expectKey = true;
        }
    }
    return keys;
}

// Both ends of one conversation, the identities next to the ratchet states, so a test can encrypt
// on one side and decrypt on the other.
struct Parties {
    IdentityMaterial alice;
    IdentityMaterial bob;
    RatchetState a;  // initiator
    RatchetState b;  // responder
};

// Runs the handshake without a one-time pre-key and starts both ratchets from it. Nothing has been
// sent yet: a can encrypt at once, while b has no chains until it has decrypted a first message.
Parties startSession()
{
    Parties p{generateIdentityMaterial(), generateIdentityMaterial(), {}, {}};
    const X3dhSenderResult init = x3dhInitiate(p.alice, p.bob.identityPublic, std::nullopt, p.bob.signedPreKeyPublic);
    // The responder derives its own secret instead of taking the initiator's, so a disagreement in
    // the handshake would also show in the ratchet tests.
    const QByteArray sk = x3dhReceive(p.bob, init.ephemeralPublic, p.alice.identityPublic, std::nullopt);
    // The initiator knows only the public half of the signed pre-key and the responder holds the
    // pair; that shared key is the starting point of the first ratchet step.
    p.a = ratchetInitSender(p.bob.signedPreKeyPublic, init.sharedSecret);
    p.b = ratchetInitReceiver(p.bob.signedPreKeyPair, sk);
    return p;
}

// Builds numbered texts such as a0 and a1, so a message decrypted out of place is told apart by
// its content.
QByteArray msg(const char* prefix, int i)
{
    return QByteArray(prefix) + QByteArray::number(i);
}

}  // namespace

// The slots share no members: each makes its own keys and sessions, so they can run alone and in
// any order. Where keys are random, the checks compare relations between results, and where a
// published answer exists, exact bytes.
class TestCryptoCore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // --- primitives against published vectors ---

    void x25519Rfc7748_data()
    {
        // The first scalar begins with a5, whose low three bits are set, so it has to be clamped
        // inside the computation. The second u ends in 93 with its top bit set, and that bit has
        // to be ignored.
        QTest::addColumn<QByteArray>("scalar");
        QTest::addColumn<QByteArray>("u");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("5.2 vector 1") << hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4")
                                      << hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")
                                      << hex("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
        QTest::newRow("5.2 vector 2") << hex("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d")
                                      << hex("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493")
                                      << hex("95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
    }

    // Checks one multiplication against the expected point and that the private seed is given back
    // as it went in. Returning the clamped form would break a comparison with a stored seed.
    void x25519Rfc7748()
    {
        QFETCH(QByteArray, scalar);
        QFETCH(QByteArray, u);
        QFETCH(QByteArray, expected);
        // The seed is kept unclamped: the same 32 bytes come back out.
        const X25519KeyPair pair = X25519KeyPair::fromSeed(scalar);
        QCOMPARE(pair.privateSeed(), scalar);
        QCOMPARE(pair.dh(u), expected);
    }

    // Feeds each result back in as the next scalar, so a rare arithmetic error in one of 1000
    // steps would change the final value.
    void x25519Rfc7748Iterated()
    {
        QByteArray k = hex("0900000000000000000000000000000000000000000000000000000000000000");
        // Both start as 9, the u-coordinate of the base point.
        QByteArray u = k;
        for (int i = 1; i <= 1000; ++i) {
            const QByteArray next = X25519KeyPair::fromSeed(k).dh(u);
            // The old scalar becomes the next point and must be saved before k is overwritten; in
            // the other order both would hold the new result.
            u = k;
            k = next;
            if (i == 1)
                QCOMPARE(k, hex("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
        }
        QCOMPARE(k, hex("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
    }

    // Each side combines its own private key with the other's public key, and both must reach the
    // same 32 bytes.
    void x25519Rfc7748KeyAgreement()
    {
        const X25519KeyPair alice =
            X25519KeyPair::fromSeed(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
        const X25519KeyPair bob =
            X25519KeyPair::fromSeed(hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
        QCOMPARE(alice.publicKey(), hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
        QCOMPARE(bob.publicKey(), hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
        const QByteArray k = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
        QCOMPARE(alice.dh(bob.publicKey()), k);
        QCOMPARE(bob.dh(alice.publicKey()), k);
    }

    // Three keys of the wrong length and two of the right length that lie in a small subgroup,
    // where the result is all zeros whatever the private key is.
    void x25519RejectsBadPublicKeys_data()
    {
        QTest::addColumn<QByteArray>("peer");
        QTest::newRow("31 bytes") << QByteArray(31, '\x09');
        QTest::newRow("33 bytes") << QByteArray(33, '\x09');
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("zero point") << QByteArray(32, '\0');  // low order: all-zero shared secret
        // u = 1 in little-endian order. It is not zero itself, so checking the input for zeros
        // would miss it; the shared secret has to be checked.
        QTest::newRow("point one") << hex("0100000000000000000000000000000000000000000000000000000000000000");
    }

    void x25519RejectsBadPublicKeys()
    {
        QFETCH(QByteArray, peer);
        const X25519KeyPair own = X25519KeyPair::generate();
        // Set only by a CryptoError that is neither an AuthenticationError nor a StateError. Those
        // two are caught first, so they leave it false and fail the test, as does no exception at
        // all.
        bool typed = false;
        try {
            own.dh(peer);
        } catch (const AuthenticationError&) {
        } catch (const StateError&) {
        } catch (const CryptoError&) {
            typed = true;
        }
        QVERIFY(typed);
    }

    // The messages are 0, 1 and 2 bytes long, so signing an empty message is covered as well.
    void ed25519Rfc8032_data()
    {
        QTest::addColumn<QByteArray>("seed");
        QTest::addColumn<QByteArray>("publicKey");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("signature");
        QTest::newRow("test 1") << hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
                                << hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a") << QByteArray()
                                << hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                                       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
        QTest::newRow("test 2") << hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb")
                                << hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c") << hex("72")
                                << hex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                                       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
        QTest::newRow("test 3") << hex("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7")
                                << hex("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025") << hex("af82")
                                << hex("6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
                                       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a");
    }

    // Ed25519 signatures are deterministic, so the signature can be compared byte for byte and not
    // only verified.
    void ed25519Rfc8032()
    {
        QFETCH(QByteArray, seed);
        QFETCH(QByteArray, publicKey);
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, signature);
        const Ed25519KeyPair pair = Ed25519KeyPair::fromSeed(seed);
        QCOMPARE(pair.publicKey(), publicKey);
        QCOMPARE(pair.privateSeed(), seed);
        QCOMPARE(pair.sign(message), signature);
        QVERIFY(ed25519Verify(publicKey, message, signature));

        // Verification must return false for one changed bit, a longer message, a short signature
        // and a short public key. The wrong lengths are a plain false too, not an exception.
        QByteArray flipped = signature;
        flipped[10] = char(flipped[10] ^ 0x01);
        QVERIFY(!ed25519Verify(publicKey, message, flipped));
        QVERIFY(!ed25519Verify(publicKey, message + 'x', signature));
        QVERIFY(!ed25519Verify(publicKey, message, signature.left(63)));
        QVERIFY(!ed25519Verify(publicKey.left(31), message, signature));
    }

    void hkdfRfc5869_data()
    {
        QTest::addColumn<QByteArray>("ikm");
        QTest::addColumn<QByteArray>("salt");
        QTest::addColumn<QByteArray>("info");
        QTest::addColumn<QByteArray>("okm");
        // Three runs of 80 bytes: ikm2 holds 00 to 4f, salt2 60 to af and info2 b0 to ff.
        QByteArray ikm2, salt2, info2;
        for (int i = 0; i < 80; ++i) {
            ikm2 += char(i);
            salt2 += char(0x60 + i);
            info2 += char(0xb0 + i);
        }
        QTest::newRow("test case 1") << QByteArray(22, '\x0b') << hex("000102030405060708090a0b0c")
                                     << hex("f0f1f2f3f4f5f6f7f8f9")
                                     << hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
                                            "34007208d5b887185865");
        // The output is 82 bytes, so it takes three 32-byte blocks with the last cut to 18. The
        // 80-byte salt is longer than SHA-256's 64-byte block and so is hashed first when used as
        // the HMAC key.
        QTest::newRow("test case 2") << ikm2 << salt2 << info2
                                     << hex("b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
                                            "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
                                            "cc30c58179ec3e87c14c01d5c1f3434f1d87");
        // Empty salt and info are valid input and must not be refused.
        QTest::newRow("test case 3") << QByteArray(22, '\x0b') << QByteArray() << QByteArray()
                                     << hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
                                            "9d201395faa4b61a96c8");
    }

    void hkdfRfc5869()
    {
        QFETCH(QByteArray, ikm);
        QFETCH(QByteArray, salt);
        QFETCH(QByteArray, info);
        QFETCH(QByteArray, okm);
        // The wanted length is taken from the expected output, since HKDF gives as many bytes as
        // it is asked for.
        QCOMPARE(hkdfSha256(salt, ikm, info, int(okm.size())), okm);
        // Repeated calls must not carry state from one another (the contexts are reused).
        QCOMPARE(hkdfSha256(salt, ikm, info, int(okm.size())), okm);
    }

    // Tests the one-shot HMAC, then a kept key, then input given in pieces, and last PBKDF2, which
    // is built on HMAC. The earlier forms serve as reference for the later ones where no published
    // answer exists.
    void hmacAndPbkdf2KnownAnswers()
    {
        // RFC 4231 test cases 1 and 2.
        QCOMPARE(hmacSha256(QByteArray(20, '\x0b'), "Hi There"),
                 hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
        QCOMPARE(hmacSha256("Jefe", "what do ya want for nothing?"),
                 hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
        // The same under a key kept for many values: RFC 4231 cases 1, 2 and 6 (a key longer
        // than a block), the code cut short, and a key and a value of every length around a block.
        const HmacSha256 kept(QByteArray(20, '\x0b'));
        QCOMPARE(kept.mac("Hi There", 8), hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
        // A shortened code is the front of the full one, not a separate computation.
        QCOMPARE(kept.mac("Hi There", 8, 16), hex("b0344c61d8db38535ca8afceaf0bf12b"));
        QCOMPARE(HmacSha256("Jefe").mac("what do ya want for nothing?", 28),
                 hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
        const QByteArray longText = "Test Using Larger Than Block-Size Key - Hash Key First";
        QCOMPARE(HmacSha256(QByteArray(131, '\xaa')).mac(longText.constData(), longText.size()),
                 hex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"));
        // SHA-256 works in blocks of 64 bytes and gives 32, so these lengths lie on and beside
        // both limits; 0 covers an empty key with an empty value.
        for (int n : {0, 1, 31, 32, 63, 64, 65, 127, 128, 700}) {
            // The fill letter depends on the length, for instance n for 65, so neighbouring
            // lengths do not share their content.
            const QByteArray both(n, char('a' + n % 26));
            QCOMPARE(HmacSha256(both).mac(both.constData(), both.size()), hmacSha256(both, both));
        }
        // Given in pieces: the code of the pieces joined, also for a copy that goes on from where
        // it was made and for pieces that cross a block's end.
        const auto pieces = [&](const QByteArray& value, qsizetype cut, const QByteArray& after) {
            HmacSha256::Running code(kept);
            code.add(value.constData(), cut);
            // Copied after the first piece and before the rest, so both go on from the same point.
            // If the two shared state, adding to one would change the result of the other.
            HmacSha256::Running copy = code;
            code.add(value.constData() + cut, value.size() - cut);
            copy.add(after.constData(), after.size());
            QByteArray out(32, '\0');
            QByteArray outCopy(32, '\0');
            code.finish(out.data(), 32);
            // The copy is finished at 16 bytes while the first gives 32, so two output lengths
            // from one start are covered too.
            copy.finish(outCopy.data(), 16);
            return std::pair{out, outCopy.left(16)};
        };
        // Hi is added first and the rest of the text after it; the code must equal the one for the
        // whole text.
        QCOMPARE(pieces("Hi There", 2, "There").first, hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
        // With a cut at 0 the first piece is empty, so the copy is made before any data and then
        // takes the whole text itself.
        QCOMPARE(pieces("Hi There", 0, "Hi There").second, hex("b0344c61d8db38535ca8afceaf0bf12b"));
        // A length of 1 again gives an empty first piece. For 700 the cut is at 350, which is 5
        // blocks and 30 bytes, so the second piece starts in the middle of a block.
        for (int n : {1, 63, 64, 65, 700}) {
            const QByteArray value(n, char('a' + n % 26));
            const auto [whole, part] = pieces(value, n / 2, "x");
            QCOMPARE(whole, kept.mac(value.constData(), value.size()));
            // The copy saw the first half and then one x, hence n / 2 + 1 bytes.
            QCOMPARE(part, kept.mac((value.left(n / 2) + "x").constData(), n / 2 + 1, 16));
        }
        // RFC 7914 section 11, PBKDF2-HMAC-SHA256 with c = 1.
        QCOMPARE(pbkdf2HmacSha256("passwd", "salt", 1, 64),
                 hex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                     "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"));
    }

    // Encrypts and decrypts a known case, then changes one input at a time. Wrong content must
    // fail as an authentication error and wrong lengths as an argument error, so callers can tell
    // damaged data from misuse.
    void aesGcmKnownAnswerAndTampering()
    {
        // The GCM paper by McGrew and Viega, test case 15: 256-bit key, no associated data.
        const QByteArray key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
        const QByteArray nonce = hex("cafebabefacedbaddecaf888");
        const QByteArray plain = hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                                     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
        const QByteArray cipher = hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                                      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad");
        const QByteArray tag = hex("b094dac5d93471bdec1a502270e3cc6c");
        const GcmSealed sealed = aesGcmEncrypt(key, nonce, plain);
        QCOMPARE(sealed.ciphertext, cipher);
        QCOMPARE(sealed.tag, tag);
        QCOMPARE(aesGcmDecrypt(key, nonce, cipher, tag), plain);

        // Takes the bytes by value, so the known-good inputs stay as they are for the checks that
        // follow.
        auto flip = [](QByteArray b, int i) {
            b[i] = char(b[i] ^ 0x80);
            return b;
        };
        const QString auth = QStringLiteral("wrong message authentication code");
        // The four checks change the ciphertext, nonce, tag and key in turn. The message is the
        // same each time, so it does not tell which of them was wrong.
        QCOMPARE(errorOf<AuthenticationError>([&] { aesGcmDecrypt(key, nonce, flip(cipher, 5), tag); }), auth);
        QCOMPARE(errorOf<AuthenticationError>([&] { aesGcmDecrypt(key, flip(nonce, 0), cipher, tag); }), auth);
        QCOMPARE(errorOf<AuthenticationError>([&] { aesGcmDecrypt(key, nonce, cipher, flip(tag, 15)); }), auth);
        QCOMPARE(errorOf<AuthenticationError>([&] { aesGcmDecrypt(flip(key, 31), nonce, cipher, tag); }), auth);
        // The same calls with lengths other than 32, 12 and 16 bytes. AES would accept a 16-byte
        // key as AES-128, so the length has to be checked explicitly.
        QVERIFY_THROWS_EXCEPTION(ArgumentError, aesGcmDecrypt(key.left(16), nonce, cipher, tag));
        QVERIFY_THROWS_EXCEPTION(ArgumentError, aesGcmDecrypt(key, nonce.left(8), cipher, tag));
        QVERIFY_THROWS_EXCEPTION(ArgumentError, aesGcmDecrypt(key, nonce, cipher, tag.left(12)));
        // Opened where it lies; one changed byte wipes it.
        QByteArray inPlace = cipher;
        aesGcmDecryptInPlace(key, nonce, inPlace.data(), inPlace.size(), tag);
        QCOMPARE(inPlace, plain);
        // The buffer is filled again because the call before it turned the ciphertext into
        // plaintext.
        inPlace = flip(cipher, 5);
        QCOMPARE(errorOf<AuthenticationError>([&] { aesGcmDecryptInPlace(key, nonce, inPlace.data(), inPlace.size(), tag); }), auth);
        // GCM decrypts before the tag is confirmed, so on failure the buffer would hold unverified
        // plaintext. The caller must find zeros there instead.
        QCOMPARE(inPlace, QByteArray(cipher.size(), '\0'));
        // Empty plaintext still carries a tag.
        const GcmSealed empty = aesGcmEncrypt(key, nonce, {});
        // With no ciphertext to compare, the tag is the only proof that key and nonce match.
        QCOMPARE(empty.tag.size(), 16);
        QCOMPARE(aesGcmDecrypt(key, nonce, {}, empty.tag), QByteArray());
    }

    // One opener through a run of values, as the store opens its rows: the known answer, then
    // values of every length, each right after a refused one, so that no state of a value (its
    // nonce, its failed tag) stays for the next.
    void gcmOpenerKeepsOnlyItsKey()
    {
        // The same key and known answer as in aesGcmKnownAnswerAndTampering, here opened through
        // an object that is used again and again.
        const QByteArray key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
        GcmOpener opener(key);
        QCOMPARE(opener.open(hex("cafebabefacedbaddecaf888"),
                             hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                                 "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"),
                             hex("b094dac5d93471bdec1a502270e3cc6c")),
                 hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255"));
        // Lengths around the 16-byte AES block, then two longer ones; 0 checks that an empty value
        // between others leaves nothing behind.
        for (const int length : {0, 1, 15, 16, 17, 600, 70000}) {
            const QByteArray plain = randomBytes(length);
            const QByteArray nonce = randomNonce();
            const GcmSealed sealed = aesGcmEncrypt(key, nonce, plain);
            QByteArray badTag = sealed.tag;
            badTag[0] = char(badTag[0] ^ 1);
            // The refusal comes first on purpose: the next line opens the same value with the
            // right tag, which fails if the refused attempt left anything in the opener.
            QVERIFY_THROWS_EXCEPTION(AuthenticationError, opener.open(nonce, sealed.ciphertext, badTag));
            QCOMPARE(opener.open(nonce, sealed.ciphertext, sealed.tag), plain);
            // The right tag under another nonce must fail, which also shows that the nonce of the
            // successful open just before is not used again.
            QVERIFY_THROWS_EXCEPTION(AuthenticationError, opener.open(randomNonce(), sealed.ciphertext, sealed.tag));
        }
        // Another key's value does not open.
        const QByteArray nonce = randomNonce();
        const GcmSealed other = aesGcmEncrypt(randomBytes(32), nonce, QByteArray("text"));
        QVERIFY_THROWS_EXCEPTION(AuthenticationError, opener.open(nonce, other.ciphertext, other.tag));
        // The key length is checked when the opener is made, the nonce length at each open.
        QVERIFY_THROWS_EXCEPTION(ArgumentError, GcmOpener(key.left(16)));
        QVERIFY_THROWS_EXCEPTION(ArgumentError, opener.open(nonce.left(8), other.ciphertext, other.tag));
    }

    // Repeating a nonce under one GCM key breaks both secrecy and authentication, so two equal
    // values here would be serious.
    void noncesNeverRepeat()
    {
        // Several refills of the per-thread block.
        QSet<QByteArray> seen;
        for (int i = 0; i < 2000; ++i) {
            const QByteArray n = randomNonce();
            QCOMPARE(n.size(), 12);
            seen.insert(n);
        }
        // The set drops duplicates, so 2000 entries mean that the 2000 values all differ. Random
        // 12-byte values practically never collide in a run this small.
        QCOMPARE(seen.size(), 2000);
    }

    // The refused rows are forms that a lenient decoder would replace with U+FFFD or accept: a
    // sequence cut short, a wrong second byte, an overlong slash, a surrogate and a byte that
    // UTF-8 never uses.
    void strictUtf8_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        QTest::newRow("cyrillic") << QByteArray("Привет") << true;
        QTest::newRow("emoji") << QByteArray("\xF0\x9F\x98\x80") << true;
        // The byte order mark must come through as a character; dropping it would change the bytes
        // on the way back.
        QTest::newRow("leading BOM kept") << QByteArray("\xEF\xBB\xBFx") << true;
        QTest::newRow("truncated sequence") << QByteArray("ab\xC3") << false;
        QTest::newRow("bad continuation") << QByteArray("\xC3\x28") << false;
        QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << false;
        QTest::newRow("encoded surrogate") << QByteArray("\xED\xA0\x80") << false;
        QTest::newRow("lone 0xFF") << QByteArray("\xFF") << false;
    }

    void strictUtf8()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        if (valid) {
            // Encoding the text again must give the input bytes, which shows that nothing was
            // replaced or dropped.
            QCOMPARE(decodeUtf8Strict(bytes).toUtf8(), bytes);
        } else {
            QVERIFY_THROWS_EXCEPTION(FormatError, decodeUtf8Strict(bytes));
        }
    }

    // --- identity material ---

    void generatedIdentity()
    {
        // Checks a fresh identity: its public copies match the key pairs, its signature fits, and
        // it comes back unchanged from JSON.
        const IdentityMaterial m = generateIdentityMaterial();
        QCOMPARE(m.signedPreKeyId, 1);
        // 16384 is 2^14, so the id fits in 14 bits and may be 0.
        QVERIFY(m.registrationId >= 0 && m.registrationId < 16384);
        QCOMPARE(m.identityPublic, m.identityKeyPair.publicKey());
        QCOMPARE(m.signingPublic, m.signingKeyPair.publicKey());
        QCOMPARE(m.signedPreKeyPublic, m.signedPreKeyPair.publicKey());
        QCOMPARE(m.signedPreKeySignature.size(), 64);
        QVERIFY(verifySignedPreKey(m.signingPublic, m.signedPreKeySignature, m.signedPreKeyPublic));
        // The signature covers this pre-key alone. Another 32-byte value must not pass, and
        // neither must the identity key of the same person.
        QVERIFY(!verifySignedPreKey(m.signingPublic, m.signedPreKeySignature, randomBytes(32)));
        QVERIFY(!verifySignedPreKey(m.signingPublic, m.signedPreKeySignature, m.identityPublic));

        const QByteArray json = m.toJson();
        // The key order is part of the stored form, so it is compared as a list and not as a set.
        QCOMPARE(topLevelKeys(json), (QStringList{"x_priv", "x_pub", "ed_priv", "ed_pub", "spk_id", "spk_priv",
                                                  "spk_pub", "spk_sig", "reg_id"}));
        // The comma in the pattern pins the number as a bare integer, with no fraction behind it.
        QVERIFY(json.contains("\"spk_id\":1,"));
        const IdentityMaterial back = IdentityMaterial::fromJsonText(json);
        // Equal text after a round trip covers all stored fields at once; the comparisons below
        // then confirm that the key pairs were really rebuilt.
        QCOMPARE(back.toJson(), json);
        QCOMPARE(back.identityKeyPair.publicKey(), m.identityPublic);
        QCOMPARE(back.signingKeyPair.publicKey(), m.signingPublic);
        QCOMPARE(back.signedPreKeyPair.publicKey(), m.signedPreKeyPublic);
        QCOMPARE(back.registrationId, m.registrationId);
        // The rebuilt signing key signs like the original.
        QCOMPARE(back.signingKeyPair.sign("x"), m.signingKeyPair.sign("x"));
    }

    // Each row spoils one field of an otherwise valid identity: removed, given the wrong JSON
    // type, not Base64, or the wrong number of bytes.
    void identityJsonIsStrict_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");  // undefined: remove the key
        QTest::newRow("missing x_priv") << "x_priv" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("missing reg_id") << "reg_id" << QJsonValue(QJsonValue::Undefined);
        // JSON has only one kind of number, so a fraction has to be refused explicitly; rounding
        // would quietly give another id.
        QTest::newRow("spk_id fraction") << "spk_id" << QJsonValue(1.5);
        QTest::newRow("spk_id text") << "spk_id" << QJsonValue("1");
        QTest::newRow("reg_id null") << "reg_id" << QJsonValue(QJsonValue::Null);
        QTest::newRow("seed not Base64") << "ed_priv" << QJsonValue("not*base64");
        // The encoding of 32 bytes ends in one padding sign, which is removed here. The key bytes
        // could still be worked out, but the strict reader must refuse the text.
        QTest::newRow("seed unpadded") << "spk_priv" << QJsonValue(b64e(QByteArray(32, 'a')).chopped(1));
        QTest::newRow("seed 31 bytes") << "x_priv" << QJsonValue(b64e(QByteArray(31, 'a')));
        QTest::newRow("signature 63 bytes") << "spk_sig" << QJsonValue(b64e(QByteArray(63, 'a')));
        QTest::newRow("public 33 bytes") << "x_pub" << QJsonValue(b64e(QByteArray(33, 'a')));
    }

    void identityJsonIsStrict()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        // Starts from real generated material, so the one changed field is the only reason to
        // fail.
        QJsonObject o = parse(generateIdentityMaterial().toJson());
        if (value.isUndefined())
            o.remove(key);
        else
            o.insert(key, value);
        QVERIFY_THROWS_EXCEPTION(FormatError, IdentityMaterial::fromJson(o));
    }

    // The public string is two Base64 keys joined by a colon, which is not a Base64 character and
    // so splits them without doubt.
    void identityPublicString()
    {
        const QByteArray x = randomBytes(32);
        const QByteArray ed = randomBytes(32);
        const QString text = encodeIdentityPublic(x, ed);
        // 32 bytes take 44 characters, so the length is 44 + 1 + 44 = 89 and the colon stands at
        // index 44.
        QCOMPARE(text.size(), 89);
        QCOMPARE(text.indexOf(QLatin1Char(':')), 44);
        const auto [x2, ed2] = decodeIdentityPublic(text);
        QCOMPARE(x2, x);
        QCOMPARE(ed2, ed);
    }

    // The rows name the expected message, so they fix which check speaks: first the number of
    // pieces, then the Base64, then the lengths.
    void identityPublicStringErrors_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");
        const QString k32 = b64e(QByteArray(32, 'k'));
        QTest::newRow("no colon") << "abc" << "Invalid identity public key format";
        QTest::newRow("three pieces") << k32 + ":" + k32 + ":" + k32 << "Invalid identity public key format";
        // The text after the last colon counts as a third, empty piece, so this fails by count and
        // not by length.
        QTest::newRow("trailing colon") << k32 + ":" + k32 + ":" << "Invalid identity public key format";
        QTest::newRow("31 and 32 bytes") << b64e(QByteArray(31, 'k')) + ":" + k32 << "Invalid identity public key length";
        QTest::newRow("32 and 64 bytes") << k32 + ":" + b64e(QByteArray(64, 'k')) << "Invalid identity public key length";
        QTest::newRow("bad Base64") << "####:" + k32 << "Invalid Base64 text";
        // An empty piece is valid Base64 for zero bytes, so it gets past decoding and is caught by
        // the length check.
        QTest::newRow("empty piece") << ":" + k32 << "Invalid identity public key length";
    }

    void identityPublicStringErrors()
    {
        QFETCH(QString, text);
        QFETCH(QString, error);
        QCOMPARE(errorOf<FormatError>([&] { decodeIdentityPublic(text); }), error);
    }

    // Five keys asked for from id 30 must be numbered 30 to 34 and all differ. A count of 0 gives
    // an empty list, not an error.
    void oneTimePreKeys()
    {
        const QList<OneTimePreKey> keys = generateOneTimePreKeys(30, 5);
        QCOMPARE(keys.size(), 5);
        QSet<QByteArray> publics;
        for (int i = 0; i < keys.size(); ++i) {
            QCOMPARE(keys[i].keyId, 30 + i);
            QCOMPARE(keys[i].publicKey, keys[i].keyPair.publicKey());
            // A seed saved and loaded again gives the same public key.
            QCOMPARE(X25519KeyPair::fromSeed(keys[i].keyPair.privateSeed()).publicKey(), keys[i].publicKey);
            publics.insert(keys[i].publicKey);
        }
        QCOMPARE(publics.size(), 5);
        QVERIFY(generateOneTimePreKeys(0, 0).isEmpty());
    }

    // --- X3DH ---

    void x3dhBothSidesAgree_data()
    {
        // Both forms must work, since the one-time pre-key is optional and adds a fourth
        // Diffie-Hellman result when it is there.
        QTest::addColumn<bool>("withOneTimePreKey");
        QTest::newRow("with one-time pre-key") << true;
        QTest::newRow("without one-time pre-key") << false;
    }

    // The initiator uses the public halves and the responder the private ones, and they must meet
    // at the same secret. Only the ephemeral public key passes from one to the other here.
    void x3dhBothSidesAgree()
    {
        QFETCH(bool, withOneTimePreKey);
        const IdentityMaterial alice = generateIdentityMaterial();
        const IdentityMaterial bob = generateIdentityMaterial();
        const OneTimePreKey otpk = generateOneTimePreKeys(7, 1).first();
        const auto sent = x3dhInitiate(alice, bob.identityPublic,
                                       withOneTimePreKey ? std::optional(otpk.publicKey) : std::nullopt,
                                       bob.signedPreKeyPublic);
        QCOMPARE(sent.sharedSecret.size(), 32);
        QCOMPARE(sent.ephemeralPublic.size(), 32);
        const QByteArray received =
            x3dhReceive(bob, sent.ephemeralPublic, alice.identityPublic,
                        withOneTimePreKey ? std::optional(otpk.keyPair) : std::nullopt);
        QCOMPARE(received, sent.sharedSecret);

        // The responder missing the one-time pre-key derives another secret.
        const QByteArray other = x3dhReceive(bob, sent.ephemeralPublic, alice.identityPublic,
                                             withOneTimePreKey ? std::nullopt : std::optional(otpk.keyPair));
        QVERIFY(other != sent.sharedSecret);

        // A fresh initiation gives a fresh ephemeral key and secret.
        const auto again = x3dhInitiate(alice, bob.identityPublic,
                                        withOneTimePreKey ? std::optional(otpk.publicKey) : std::nullopt,
                                        bob.signedPreKeyPublic);
        QVERIFY(again.ephemeralPublic != sent.ephemeralPublic);
        QVERIFY(again.sharedSecret != sent.sharedSecret);
    }

    // Rebuilds the secret from its parts, so a change in order, salt or label is caught even if
    // both sides changed together and still agreed.
    void x3dhDerivation()
    {
        const IdentityMaterial alice = generateIdentityMaterial();
        const IdentityMaterial bob = generateIdentityMaterial();
        const OneTimePreKey otpk = generateOneTimePreKeys(0, 1).first();
        const auto sent = x3dhInitiate(alice, bob.identityPublic, otpk.publicKey, bob.signedPreKeyPublic);
        // Recompute on the responder's side by hand, in the published order.
        const QByteArray dh1 = bob.signedPreKeyPair.dh(alice.identityPublic);
        // A Diffie-Hellman result is the same from either side, so the initiator's ephemeral key
        // with the responder's identity key can be computed here from the responder's private
        // half.
        const QByteArray dh2 = bob.identityKeyPair.dh(sent.ephemeralPublic);
        const QByteArray dh3 = bob.signedPreKeyPair.dh(sent.ephemeralPublic);
        const QByteArray dh4 = otpk.keyPair.dh(sent.ephemeralPublic);
        // The order matters: the same four results joined differently give another secret.
        const QByteArray ikm = dh1 + dh2 + dh3 + dh4;
        // Four results of 32 bytes each; without the one-time key there are three, 96 bytes.
        QCOMPARE(ikm.size(), 128);
        QCOMPARE(sent.sharedSecret, hkdfSha256(QByteArray(32, '\0'), ikm, "messenger-x3dh", 32));
        // Pins that the input starts with the first result, with no block of 0xFF bytes before it.
        // Adding one would change the secret and end compatibility with peers that derive it this
        // way.
        QVERIFY(sent.sharedSecret != hkdfSha256(QByteArray(32, '\0'), QByteArray(32, '\xFF') + ikm, "messenger-x3dh", 32));
        // The three-part form follows the same rule and merely leaves out the last result, with
        // nothing put in its place.
        QCOMPARE(x3dhDeriveSecret({dh1, dh2, dh3}), hkdfSha256(QByteArray(32, '\0'), dh1 + dh2 + dh3, "messenger-x3dh", 32));
    }

    // A wrong length or an all-zero point must stop the handshake on either side rather than yield
    // a secret. The bad key stands in turn for the one-time key, the signed pre-key and the
    // ephemeral key.
    void x3dhRejectsBadKeys()
    {
        const IdentityMaterial alice = generateIdentityMaterial();
        const IdentityMaterial bob = generateIdentityMaterial();
        QVERIFY_THROWS_EXCEPTION(CryptoError, x3dhInitiate(alice, bob.identityPublic, QByteArray(16, 'x'), bob.signedPreKeyPublic));
        QVERIFY_THROWS_EXCEPTION(CryptoError, x3dhInitiate(alice, bob.identityPublic, std::nullopt, QByteArray(32, '\0')));
        QVERIFY_THROWS_EXCEPTION(CryptoError, x3dhReceive(bob, QByteArray(31, 'e'), alice.identityPublic, std::nullopt));
    }

    // --- Double Ratchet ---

    void ratchetKdfs()
    {
        // Pins both key derivations against the plain primitives, which have their own
        // known-answer tests.
        const QByteArray ck = randomBytes(32);
        const auto [next, mk] = ratchetKdfChain(ck);
        // One chain key gives two results, told apart only by the byte that is authenticated: 01
        // for the message key and 02 for the next chain key. Swapping them would break every peer
        // that uses the present order.
        QCOMPARE(mk, hmacSha256(ck, QByteArray(1, '\x01')));
        QCOMPARE(next, hmacSha256(ck, QByteArray(1, '\x02')));
        const QByteArray rk = randomBytes(32);
        const QByteArray dh = randomBytes(32);
        // The root key serves as the salt and the Diffie-Hellman result as the input. The 64 bytes
        // are split in the middle: the first 32 are the new root key, the rest the new chain key.
        const QByteArray okm = hkdfSha256(rk, dh, "messenger-double-ratchet-root", 64);
        const auto [rk2, ck2] = ratchetKdfRoot(rk, dh);
        QCOMPARE(rk2 + ck2, okm);
    }

    // Plays a whole conversation in order. A side makes a new ratchet key when it answers and
    // keeps it until the other has replied, so dh changes per run of messages, n counts inside the
    // run, and pn gives the length of the sender's previous run.
    void conversationWithTurns()
    {
        Parties p = startSession();
        // Alice sends three before any reply: same dh, pn 0.
        QList<EncryptedEnvelope> first;
        for (int i = 0; i < 3; ++i) {
            first << ratchetEncrypt(p.a, msg("a", i));
            QCOMPARE(first.last().header.dh, first.first().header.dh);
            QCOMPARE(first.last().header.pn, 0);
            QCOMPARE(first.last().header.n, i);
            // GCM adds no padding, so the ciphertext is as long as the text; the tag is kept apart
            // in mac.
            QCOMPARE(first.last().ciphertext.size(), msg("a", i).size());
            QCOMPARE(first.last().nonce.size(), 12);
            QCOMPARE(first.last().mac.size(), 16);
        }
        for (int i = 0; i < 3; ++i)
            QCOMPARE(ratchetDecrypt(p.b, first[i]), msg("a", i));

        // Several turns both ways with varying run lengths.
        const int runs[] = {2, 1, 4, 1, 3, 2};
        bool bobTurn = true;
        int counter = 0;
        QByteArray lastAliceDh = first.first().header.dh;
        // Starts at the three messages sent above, so the pn expected on her later runs is 3, then
        // 1, then 1.
        int aliceSentInChain = 3;
        for (int run : runs) {
            RatchetState& from = bobTurn ? p.b : p.a;
            RatchetState& to = bobTurn ? p.a : p.b;
            for (int i = 0; i < run; ++i) {
                const QByteArray text = msg(bobTurn ? "b" : "a", counter++);
                const EncryptedEnvelope env = ratchetEncrypt(from, text);
                // The counter starts again at 0, because each run begins after a message from the
                // other side was decrypted.
                QCOMPARE(env.header.n, i);
                if (!bobTurn && i == 0) {
                    // A new chain after the reply: new dh, pn = length of the previous chain.
                    QVERIFY(env.header.dh != lastAliceDh);
                    QCOMPARE(env.header.pn, aliceSentInChain);
                    lastAliceDh = env.header.dh;
                }
                QCOMPARE(ratchetDecrypt(to, env), text);
            }
            // Updated only after the run, since pn on its first message refers to the run before
            // it.
            if (!bobTurn)
                aliceSentInChain = run;
            bobTurn = !bobTurn;
        }
        // Nothing arrived out of order, so no key may have been put aside on either side.
        QVERIFY(p.a.skipped.isEmpty());
        QVERIFY(p.b.skipped.isEmpty());
    }

    // Opening the third message first makes the receiver step through the chain and keep the keys
    // of the two it passed. Each kept key is used up when its message arrives.
    void outOfOrderWithinChain()
    {
        Parties p = startSession();
        const auto m0 = ratchetEncrypt(p.a, "zero");
        const auto m1 = ratchetEncrypt(p.a, "one");
        const auto m2 = ratchetEncrypt(p.a, "two");
        QCOMPARE(ratchetDecrypt(p.b, m2), QByteArray("two"));
        QCOMPARE(p.b.skipped.size(), 2);
        // Kept keys are stored under the sender's ratchet key in Base64, a colon and the message
        // number, so equal numbers from different chains do not clash.
        const QString prefix = b64e(m0.header.dh) + QLatin1Char(':');
        QVERIFY(p.b.skipped.contains(prefix + "0"));
        QVERIFY(p.b.skipped.contains(prefix + "1"));
        QCOMPARE(ratchetDecrypt(p.b, m0), QByteArray("zero"));
        QCOMPARE(ratchetDecrypt(p.b, m1), QByteArray("one"));
        QVERIFY(p.b.skipped.isEmpty());

        // A skipped key opens its message once only.
        const RatchetState before = p.b;
        // The key of m1 is gone and its number already passed, so a second copy cannot be opened.
        // The failed attempt must leave the state as it was.
        QVERIFY_THROWS_EXCEPTION(AuthenticationError, ratchetDecrypt(p.b, m1));
        QCOMPARE(p.b.toJson(), before.toJson());
    }

    // A message delayed past a turn of the ratchet belongs to a chain that is closed by then. The
    // pn of the first message in the new chain tells the receiver how far to finish the old one.
    void outOfOrderAcrossTurn()
    {
        Parties p = startSession();
        const auto a0 = ratchetEncrypt(p.a, "a0");
        const auto a1 = ratchetEncrypt(p.a, "a1");  // held back
        QCOMPARE(ratchetDecrypt(p.b, a0), QByteArray("a0"));
        const auto b0 = ratchetEncrypt(p.b, "b0");
        QCOMPARE(ratchetDecrypt(p.a, b0), QByteArray("b0"));
        const auto a2 = ratchetEncrypt(p.a, "a2");
        // The old chain held a0 and a1, hence 2; Bob has read one of them, so exactly one key,
        // number 1, is missing.
        QCOMPARE(a2.header.pn, 2);
        QCOMPARE(a2.header.n, 0);
        // Bob gets the new chain first: closing the old one keeps a1's key.
        QCOMPARE(ratchetDecrypt(p.b, a2), QByteArray("a2"));
        QCOMPARE(p.b.skipped.size(), 1);
        QVERIFY(p.b.skipped.contains(b64e(a1.header.dh) + ":1"));
        QCOMPARE(ratchetDecrypt(p.b, a1), QByteArray("a1"));
        QVERIFY(p.b.skipped.isEmpty());
        // And the conversation goes on.
        const auto b1 = ratchetEncrypt(p.b, "b1");
        QCOMPARE(ratchetDecrypt(p.a, b1), QByteArray("b1"));
    }

    // The keys derived ahead are the keys decrypting in order takes, for no more chain steps
    // than the reach, never for a number the chain has passed, and one ratchet turn ahead.
    void keysAheadWithinTheirReach_data()
    {
        QTest::addColumn<int>("reach");
        QTest::addColumn<bool>("newest");  // the newest message (n = 10, 9 steps from nr = 1) gets its key
        QTest::newRow("the steps it takes") << 9 << true;
        QTest::newRow("one step short") << 8 << false;
    }

    // Bob stands at nr = 1, and ratchetKeysAhead must give him keys for later messages without
    // moving his state. A key counts as right when it opens the real message.
    void keysAheadWithinTheirReach()
    {
        QFETCH(int, reach);
        QFETCH(bool, newest);
        Parties p = startSession();
        const auto first = ratchetEncrypt(p.a, "first");
        QCOMPARE(ratchetDecrypt(p.b, first), QByteArray("first"));  // nr = 1
        QList<EncryptedEnvelope> sent;
        // The first message took number 0, so sent[i] has n = i + 1 and carries the text m
        // followed by that number.
        for (int i = 1; i <= 10; ++i)
            sent << ratchetEncrypt(p.a, msg("m", i));
        const QByteArray before = p.b.toJson();
        // One number already passed, one in the middle and the newest: n = 0, 5 and 10. They are
        // answered by position, with an empty entry where no key is given.
        const QList<RatchetHeader> headers{first.header, sent[4].header, sent[9].header};
        const QList<std::optional<QByteArray>> keys = ratchetKeysAhead(p.b, headers, reach);
        // Looking ahead must not use up keys; ratchetDecrypt still has to find the same state
        // afterwards.
        QCOMPARE(p.b.toJson(), before);
        QVERIFY(!keys[0]);  // passed already
        QVERIFY(keys[1]);
        QCOMPARE(aesGcmDecrypt(*keys[1], sent[4].nonce, sent[4].ciphertext, sent[4].mac), msg("m", 5));
        // From 1 to 10 is 9 steps, so a reach of 9 gets there and 8 does not, while n = 5 needs 4
        // and is found in both rows.
        QCOMPARE(keys[2].has_value(), newest);
        if (newest)
            QCOMPARE(aesGcmDecrypt(*keys[2], sent[9].nonce, sent[9].ciphertext, sent[9].mac), msg("m", 10));

        // Our answer makes the peer turn its ratchet: the new chain is reachable from here.
        for (const EncryptedEnvelope& e : std::as_const(sent))
            ratchetDecrypt(p.b, e);
        // Alice makes a new ratchet key only once she has read an answer, so this exchange has to
        // come before the next two messages.
        QCOMPARE(ratchetDecrypt(p.a, ratchetEncrypt(p.b, "answer")), QByteArray("answer"));
        const auto turned = ratchetEncrypt(p.a, "turned");
        const auto further = ratchetEncrypt(p.a, "further");
        // The message before it in the new chain has not been read: n is 1, so the lookup takes
        // the ratchet turn and then goes past number 0.
        const QList<std::optional<QByteArray>> next = ratchetKeysAhead(p.b, {further.header}, reach);
        QVERIFY(next[0]);
        QCOMPARE(aesGcmDecrypt(*next[0], further.nonce, further.ciphertext, further.mac), QByteArray("further"));
        // The ordinary way still makes the same turn, which shows that the lookup only worked on a
        // copy or on values of its own.
        QCOMPARE(ratchetDecrypt(p.b, turned), QByteArray("turned"));
    }

    // The two rows lie on either side of the limit: 200 keys may be put aside in one step, 201 may
    // not.
    void skippedKeyLimit_data()
    {
        QTest::addColumn<int>("gap");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("200 skipped") << 200 << true;
        QTest::newRow("201 skipped") << 201 << false;
    }

    // The limit bounds the work and memory that a single header with a high number can ask for. A
    // refusal happens before anything changes, so the conversation goes on afterwards.
    void skippedKeyLimit()
    {
        QFETCH(int, gap);
        QFETCH(bool, accepted);
        Parties p = startSession();
        QCOMPARE(ratchetDecrypt(p.b, ratchetEncrypt(p.a, "first")), QByteArray("first"));  // nr = 1
        QList<EncryptedEnvelope> held;
        for (int i = 0; i < gap; ++i)
            held << ratchetEncrypt(p.a, msg("m", i));
        const auto last = ratchetEncrypt(p.a, "last");  // n = gap + 1, so gap keys are skipped
        const QByteArray before = p.b.toJson();
        if (accepted) {
            QCOMPARE(ratchetDecrypt(p.b, last), QByteArray("last"));
            QCOMPARE(p.b.skipped.size(), gap);
            // Opens them newest first, which works because kept keys are looked up by number and
            // not taken in turn.
            for (int i = gap - 1; i >= 0; --i)
                QCOMPARE(ratchetDecrypt(p.b, held[i]), msg("m", i));
            QVERIFY(p.b.skipped.isEmpty());
        } else {
            // A StateError, not an authentication error: the message was refused before its key
            // was worked out, and the text names the number wanted and the limit.
            QCOMPARE(errorOf<StateError>([&] { ratchetDecrypt(p.b, last); }),
                     QStringLiteral("Skipped message key limit exceeded (201 > 200)"));
            QCOMPARE(p.b.toJson(), before);
            // The held messages still decrypt in order afterwards.
            QCOMPARE(ratchetDecrypt(p.b, held[0]), msg("m", 0));
        }
    }

    void skippedKeyLimitAppliesPerStep()
    {
        // One message that closes the previous chain (200 keys) and skips in the new one
        // (200 keys) is accepted: the limit applies to each step, not to the message.
        Parties p = startSession();
        // Gives Bob a receiving chain with nr = 1, so the 200 lost messages that follow have the
        // numbers 1 to 200.
        QCOMPARE(ratchetDecrypt(p.b, ratchetEncrypt(p.a, "hello")), QByteArray("hello"));
        for (int i = 0; i < 200; ++i)
            ratchetEncrypt(p.a, "lost in the old chain");
        QCOMPARE(ratchetDecrypt(p.a, ratchetEncrypt(p.b, "reply")), QByteArray("reply"));
        for (int i = 0; i < 200; ++i)
            ratchetEncrypt(p.a, "lost in the new chain");
        const auto far = ratchetEncrypt(p.a, "far");
        // The hello and 200 lost messages make 201. Bob has read one, so closing the old chain
        // stores 200 keys, just within the limit.
        QCOMPARE(far.header.pn, 201);
        // The 200 lost messages of the new chain took 0 to 199, so another 200 keys are stored
        // there, 400 in all.
        QCOMPARE(far.header.n, 200);
        QCOMPARE(ratchetDecrypt(p.b, far), QByteArray("far"));
        QCOMPARE(p.b.skipped.size(), 400);
    }

    // Besides the limit per step there is a cap on how many keys are kept altogether. When it is
    // passed the oldest go first, and their messages can no longer be opened.
    void skippedKeysKeptAreCappedOldestFirst()
    {
        Parties p = startSession();
        QCOMPARE(ratchetDecrypt(p.b, ratchetEncrypt(p.a, "hello")), QByteArray("hello"));
        QList<EncryptedEnvelope> lost;
        // Loses count messages and delivers one more, which makes Bob store the keys of the lost
        // ones. lost is numbered across the calls, so the text of each message is its index.
        const auto skipAndDeliver = [&](int count) {
            for (int i = 0; i < count; ++i)
                lost.append(ratchetEncrypt(p.a, QByteArray::number(lost.size())));
            QCOMPARE(ratchetDecrypt(p.b, ratchetEncrypt(p.a, "delivered")), QByteArray("delivered"));
        };
        // Six steps skip 1200 keys, each within the limit for one step. The cap drops the oldest
        // 200, so index 199 is gone and 200 is the oldest left.
        for (int step = 0; step < 6; ++step)
            skipAndDeliver(200);
        QCOMPARE(p.b.skipped.size(), kMaxSkippedKeysKept);
        QVERIFY_THROWS_EXCEPTION(AuthenticationError, ratchetDecrypt(p.b, lost[199]));
        // Opening it uses up its key and leaves one free place under the cap, which the count
        // further down depends on.
        QCOMPARE(ratchetDecrypt(p.b, lost[200]), QByteArray("200"));

        // Ages survive the stored form (names sort "…:1000" before "…:201", ages do not).
        p.b = RatchetState::fromJsonText(p.b.toJson());
        // One place is free, so five new keys push out four, the ones at 201 to 204; 205 is then
        // the oldest and 1204 the newest.
        skipAndDeliver(5);
        QCOMPARE(p.b.skipped.size(), kMaxSkippedKeysKept);
        QVERIFY_THROWS_EXCEPTION(AuthenticationError, ratchetDecrypt(p.b, lost[204]));
        QCOMPARE(ratchetDecrypt(p.b, lost[205]), QByteArray("205"));
        QCOMPARE(ratchetDecrypt(p.b, lost[1204]), QByteArray("1204"));
    }

    void tamperingFailsAndKeepsState_data()
    {
        QTest::addColumn<QString>("part");
        QTest::newRow("ciphertext") << "ciphertext";
        QTest::newRow("nonce") << "nonce";
        QTest::newRow("mac") << "mac";
        QTest::newRow("header n") << "n";
        QTest::newRow("truncated ciphertext") << "truncate";
    }

    // Changes one part of a valid message and expects the same error each time, an unchanged
    // state, and the untouched message still opening afterwards. That holds only if the new state
    // is taken over after the tag has been confirmed.
    void tamperingFailsAndKeepsState()
    {
        QFETCH(QString, part);
        Parties p = startSession();
        // Sets up the receiving chain first, so the case tested is a message on a running chain; a
        // first message has a test of its own.
        QCOMPARE(ratchetDecrypt(p.b, ratchetEncrypt(p.a, "warm-up")), QByteArray("warm-up"));
        const auto good = ratchetEncrypt(p.a, "the real message");
        EncryptedEnvelope bad = good;
        // Any single changed bit will do. Raising n selects the key of the next message, which
        // does not fit this one, so it fails at the tag as well.
        if (part == "ciphertext")
            bad.ciphertext[3] = char(bad.ciphertext[3] ^ 0x01);
        else if (part == "nonce")
            bad.nonce[11] = char(bad.nonce[11] ^ 0x01);
        else if (part == "mac")
            bad.mac[0] = char(bad.mac[0] ^ 0x01);
        else if (part == "n")
            bad.header.n += 1;
        else
            bad.ciphertext.chop(1);
        const QByteArray before = p.b.toJson();
        QCOMPARE(errorOf<AuthenticationError>([&] { ratchetDecrypt(p.b, bad); }),
                 QStringLiteral("wrong message authentication code"));
        QCOMPARE(p.b.toJson(), before);
        QCOMPARE(ratchetDecrypt(p.b, good), QByteArray("the real message"));
    }

    void tamperingOnFirstMessageKeepsReceiverFresh()
    {
        // A forged first message must not leave the receiver with chains it then relies on.
        Parties p = startSession();
        auto env = ratchetEncrypt(p.a, "hi");
        EncryptedEnvelope bad = env;
        bad.mac[5] = char(bad.mac[5] ^ 0x40);
        // Reading a first message turns the ratchet before the tag can be checked, so that work
        // must be dropped when the tag is wrong.
        QVERIFY_THROWS_EXCEPTION(AuthenticationError, ratchetDecrypt(p.b, bad));
        // Still without the peer's key and without both chains, as startSession left it.
        QVERIFY(!p.b.dhr && !p.b.cks && !p.b.ckr);
        QCOMPARE(ratchetDecrypt(p.b, env), QByteArray("hi"));
    }

    // The message has number 0 and the chain already stands at 1, with no key kept for 0. It is
    // reported like a failed tag, and the state does not move.
    void replayOnCurrentChainFails()
    {
        Parties p = startSession();
        const auto m0 = ratchetEncrypt(p.a, "once");
        QCOMPARE(ratchetDecrypt(p.b, m0), QByteArray("once"));
        const QByteArray before = p.b.toJson();
        QVERIFY_THROWS_EXCEPTION(AuthenticationError, ratchetDecrypt(p.b, m0));
        QCOMPARE(p.b.toJson(), before);
    }

    void headerPnIsNotReadOnCurrentChain()
    {
        Parties p = startSession();
        QCOMPARE(ratchetDecrypt(p.b, ratchetEncrypt(p.a, "one")), QByteArray("one"));
        auto env = ratchetEncrypt(p.a, "two");
        // pn is needed only when dh changes, to close the old chain. Here dh is the same, so a
        // wrong value must not lead to skipped keys or to a failure.
        env.header.pn = 77;
        QCOMPARE(ratchetDecrypt(p.b, env), QByteArray("two"));
    }

    // A chain that does not exist yet is a plain CryptoError. Callers can tell it apart from a
    // message that failed its check and from one beyond the skip limit.
    void missingChainsAreNeitherAuthNorState()
    {
        Parties p = startSession();
        // The narrower types are caught before CryptoError; in the other order the general clause
        // could take them and hide the difference.
        auto kindOf = [](auto f) {
            try {
                f();
            } catch (const AuthenticationError&) {
                return QStringLiteral("auth");
            } catch (const StateError&) {
                return QStringLiteral("state");
            } catch (const CryptoError&) {
                return QStringLiteral("crypto");
            } catch (...) {
                return QStringLiteral("other");
            }
            return QStringLiteral("none");
        };
        // A receiver cannot send before its first message arrived.
        QCOMPARE(kindOf([&] { ratchetEncrypt(p.b, "too early"); }), QStringLiteral("crypto"));
        // A sender receiving on its peer's signed pre-key (dh == dhr) has no receiving chain.
        EncryptedEnvelope env = ratchetEncrypt(p.a, "x");
        // The sender starts with dhr set to the peer's signed pre-key. A header with that same key
        // asks for no ratchet turn, so decrypting goes straight to a receiving chain that is not
        // there.
        env.header.dh = *p.a.dhr;
        const QByteArray before = p.a.toJson();
        QCOMPARE(kindOf([&] { ratchetDecrypt(p.a, env); }), QStringLiteral("crypto"));
        QCOMPARE(p.a.toJson(), before);
    }

    // Fixes the stored form of a ratchet state: key names, their order, null for what is not set,
    // and bare integers for the counters. Stored sessions depend on it.
    void stateJsonShape()
    {
        Parties p = startSession();
        const QByteArray receiverJson = p.b.toJson();
        QCOMPARE(topLevelKeys(receiverJson),
                 (QStringList{"dhs_priv", "dhs_pub", "dhr", "rk", "cks", "ckr", "ns", "nr", "pn", "skipped"}));
        QVERIFY(receiverJson.contains("\"dhr\":null,"));
        // A receiver that has read nothing has no chains, counters at 0 and an empty map. The
        // closing braces in the pattern show that skipped comes last.
        QVERIFY(receiverJson.contains("\"cks\":null,\"ckr\":null,\"ns\":0,\"nr\":0,\"pn\":0,\"skipped\":{}}"));
        const RatchetState back = RatchetState::fromJsonText(receiverJson);
        QVERIFY(!back.dhr && !back.cks && !back.ckr);
        QCOMPARE(back.dhsPub, p.b.dhsPub);
        QCOMPARE(back.toJson(), receiverJson);

        // Without the three optional keys it reads the same.
        QJsonObject o = parse(receiverJson);
        // An absent key and a null one must mean the same, so writing the state out again gives
        // back the nulls.
        o.remove("dhr");
        o.remove("cks");
        o.remove("ckr");
        QCOMPARE(RatchetState::fromJson(o).toJson(), receiverJson);

        // The header has a fixed order too: dh, pn, n. The two numbers differ, so swapping them
        // would show.
        const QByteArray header = RatchetHeader{QByteArray(32, 'h'), 3, 7}.toJson();
        QCOMPARE(header, "{\"dh\":\"" + QByteArray(32, 'h').toBase64() + "\",\"pn\":3,\"n\":7}");
    }

    // Saves both sides in the middle of a conversation, with one message still on its way and the
    // ratchet already turned by a reply, and goes on from the stored text alone.
    void stateSurvivesRestartMidConversation()
    {
        Parties p = startSession();
        QCOMPARE(ratchetDecrypt(p.b, ratchetEncrypt(p.a, "a0")), QByteArray("a0"));
        const auto a1 = ratchetEncrypt(p.a, "a1");  // still in flight across the restart
        const auto a2 = ratchetEncrypt(p.a, "a2");
        QCOMPARE(ratchetDecrypt(p.b, a2), QByteArray("a2"));
        QCOMPARE(ratchetDecrypt(p.a, ratchetEncrypt(p.b, "b0")), QByteArray("b0"));

        // Both sides restart: only the JSON text survives.
        RatchetState a = RatchetState::fromJsonText(p.a.toJson());
        RatchetState b = RatchetState::fromJsonText(p.b.toJson());
        // The key of a1, put aside when a2 was opened first, has to be in the stored form, or the
        // late message would be lost.
        QCOMPARE(b.skipped.size(), 1);
        QCOMPARE(ratchetDecrypt(b, a1), QByteArray("a1"));
        // Each round has a message both ways, so both sides turn their ratchets with the restored
        // private keys and not only step along old chains.
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(ratchetDecrypt(b, ratchetEncrypt(a, msg("a", i))), msg("a", i));
            QCOMPARE(ratchetDecrypt(a, ratchetEncrypt(b, msg("b", i))), msg("b", i));
        }
    }

    // The fields that may be null are absent from the rows for missing keys, since leaving them
    // out is allowed. Given a value, though, they must be Base64 text.
    void stateJsonIsStrict_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");
        QTest::newRow("missing dhs_priv") << "dhs_priv" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("missing rk") << "rk" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("missing ns") << "ns" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("missing skipped") << "skipped" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("ns text") << "ns" << QJsonValue("1");
        QTest::newRow("nr fraction") << "nr" << QJsonValue(2.5);
        // The counters are message numbers, so a whole number below 0 is refused as well.
        QTest::newRow("pn negative") << "pn" << QJsonValue(-1);
        QTest::newRow("rk 31 bytes") << "rk" << QJsonValue(b64e(QByteArray(31, 'r')));
        QTest::newRow("dhr not Base64") << "dhr" << QJsonValue("%%%%");
        QTest::newRow("cks number") << "cks" << QJsonValue(5);
        // An empty array holds no entries either, but it is not the object expected here and must
        // not be taken for an empty map.
        QTest::newRow("skipped array") << "skipped" << QJsonValue(QJsonArray());
        QTest::newRow("skipped value number") << "skipped" << QJsonValue(QJsonObject{{"k:1", 3}});
        // The kept keys are checked one by one: 16 bytes are valid Base64 but not a 32-byte
        // message key.
        QTest::newRow("skipped key short") << "skipped" << QJsonValue(QJsonObject{{"k:1", b64e(QByteArray(16, 's'))}});
    }

    void stateJsonIsStrict()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        // The sender's state is used because its dhr and cks are set, so those rows replace real
        // values.
        Parties p = startSession();
        QJsonObject o = parse(p.a.toJson());
        if (value.isUndefined())
            o.remove(key);
        else
            o.insert(key, value);
        QVERIFY_THROWS_EXCEPTION(FormatError, RatchetState::fromJson(o));
    }

    void headerJsonIsStrict()
    {
        const QString dh = b64e(QByteArray(32, 'd'));
        // The valid header comes first, as proof that the refusals after it are due to the one
        // field that each of them changes.
        QCOMPARE(RatchetHeader::fromJson(QJsonObject{{"dh", dh}, {"pn", 1}, {"n", 2}}).n, 2);
        QVERIFY_THROWS_EXCEPTION(FormatError, RatchetHeader::fromJson(QJsonObject{{"dh", 5}, {"pn", 1}, {"n", 2}}));
        QVERIFY_THROWS_EXCEPTION(FormatError, RatchetHeader::fromJson(QJsonObject{{"dh", dh}, {"pn", "1"}, {"n", 2}}));
        QVERIFY_THROWS_EXCEPTION(FormatError, RatchetHeader::fromJson(QJsonObject{{"dh", dh}, {"pn", 1}, {"n", 2.5}}));
        // n is left out here; unlike the optional keys of the state, the fields of a header have
        // no default.
        QVERIFY_THROWS_EXCEPTION(FormatError, RatchetHeader::fromJson(QJsonObject{{"dh", dh}, {"pn", 1}}));
        QVERIFY_THROWS_EXCEPTION(FormatError,
                                 RatchetHeader::fromJson(QJsonObject{{"dh", b64e(QByteArray(31, 'd'))}, {"pn", 1}, {"n", 2}}));
    }

    // --- media payloads ---

    void mediaRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("plain");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("short") << QByteArray("photo bytes");
        // 1 << 20 is 1048576 bytes, large enough to show trouble with long inputs.
        QTest::newRow("1 MiB") << randomBytes(1 << 20);
    }

    void mediaRoundTrip()
    {
        QFETCH(QByteArray, plain);
        const EncryptedMedia m = encryptMediaBytes(plain);
        QCOMPARE(m.key.size(), 32);
        // The payload is 28 bytes longer than the data: a nonce of 12 and a tag of 16. An empty
        // file therefore still takes 28 bytes.
        QCOMPARE(m.payload.size(), plain.size() + 28);
        QCOMPARE(decryptMediaBytes(m.payload, m.key), plain);
        // Layout: nonce | tag | ciphertext.
        QCOMPARE(aesGcmDecrypt(m.key, m.payload.left(12), m.payload.mid(28), m.payload.mid(12, 16)), plain);
        // Each call makes its own key, so encrypting the same data twice gives nothing that can be
        // compared.
        const EncryptedMedia again = encryptMediaBytes(plain);
        QVERIFY(again.key != m.key);
        QVERIFY(again.payload != m.payload);
    }

    // Wrong sizes are argument errors with the size in the text; a right-sized but wrong key is an
    // authentication error.
    void mediaBadInput()
    {
        const EncryptedMedia m = encryptMediaBytes("voice note");
        // One byte less than the 28 that nonce and tag take, so there cannot be a complete
        // payload.
        QCOMPARE(errorOf<ArgumentError>([&] { decryptMediaBytes(m.payload.left(27), m.key); }),
                 QStringLiteral("Encrypted media payload too short (27 bytes)"));
        QCOMPARE(errorOf<ArgumentError>([&] { decryptMediaBytes(m.payload, m.key.left(16)); }),
                 QStringLiteral("Invalid media AES-256 key length (16 bytes)"));
        // Both the payload and the key are too short, which fixes the order of the checks: the
        // payload is looked at first.
        QCOMPARE(errorOf<ArgumentError>([&] { decryptMediaBytes(QByteArray(3, 'x'), QByteArray(5, 'k')); }),
                 QStringLiteral("Encrypted media payload too short (3 bytes)"));
        QVERIFY_THROWS_EXCEPTION(AuthenticationError, decryptMediaBytes(m.payload, randomBytes(32)));
        // Every single bit of the payload is covered by the tag.
        for (int bit = 0; bit < m.payload.size() * 8; ++bit) {
            // Copies the payload afresh each time, so exactly one bit is wrong. With 10 bytes of
            // text it has 38 bytes, 304 bits; bit 13, for example, is bit 5 of byte 1.
            QByteArray bad = m.payload;
            bad[bit / 8] = char(bad[bit / 8] ^ (1 << (bit % 8)));
            QVERIFY2(errorOf<AuthenticationError>([&] { decryptMediaBytes(bad, m.key); })
                         == QStringLiteral("wrong message authentication code"),
                     qPrintable(QString::number(bit)));
        }
    }

    // --- local store value format ---

    void storeValueRoundTrip()
    {
        // A stored value is the prefix enc: and the Base64 of nonce, tag and ciphertext, the same
        // layout as a media payload but with a key given by the caller.
        const QByteArray key = randomBytes(32);
        const QString text = QStringLiteral("Привет, мир 😀\nline two");
        const QString value = sealValue(key, text);
        QVERIFY(value.startsWith("enc:"));
        // Skips the four characters of the prefix, which is not part of the Base64.
        const QByteArray data = b64d(QStringView(value).mid(4));
        // Counted in UTF-8 bytes and not in characters: Cyrillic letters take two bytes each and
        // the emoji four.
        QCOMPARE(data.size(), 28 + text.toUtf8().size());
        QCOMPARE(aesGcmDecrypt(key, data.left(12), data.mid(28), data.mid(12, 16)), text.toUtf8());
        QCOMPARE(openValueText(key, value), text);
        QVERIFY(sealValue(key, text) != value);  // fresh nonce every time
        // An empty text is still sealed, as nonce and tag alone, and opens as an empty text rather
        // than as an error.
        QCOMPARE(openValueText(key, sealValue(key, QString())), QString());
    }

    // A wrong key, damaged text and a key of the wrong size each have their own error type, so a
    // caller can react to them differently.
    void storeValueFailures()
    {
        const QByteArray key = randomBytes(32);
        const QString value = sealValue(key, "secret text");
        QVERIFY_THROWS_EXCEPTION(AuthenticationError, openValueText(randomBytes(32), value));
        // 27 bytes cannot hold both nonce and tag. Here that is a format error, while the same
        // shortage in a media payload is an argument error.
        QVERIFY_THROWS_EXCEPTION(FormatError, openValueText(key, "enc:" + b64e(QByteArray(27, 'x'))));
        QVERIFY_THROWS_EXCEPTION(FormatError, openValueText(key, "enc:not base64!"));
        QVERIFY_THROWS_EXCEPTION(ArgumentError, openValueText(key.left(16), value));
        // Invalid UTF-8 inside a correctly sealed value is refused, not repaired.
        const QString badUtf8 = "enc:" + b64e(sealPayload(key, QByteArray("\xC3\x28")));
        QVERIFY_THROWS_EXCEPTION(FormatError, openValueText(key, badUtf8));
        // Values written before encryption read as they stand.
        QCOMPARE(openValueText(key, "plain old value"), QStringLiteral("plain old value"));
    }
};

// Runs without a QCoreApplication, so the code tested here has to work with no application object
// and no event loop.
QTEST_APPLESS_MAIN(TestCryptoCore)
#include "tst_crypto_core.moc"
