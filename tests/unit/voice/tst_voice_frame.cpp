// The voice key, the "e1:" frame and what a call refuses to play.

#include "crypto/crypto_error.h"
#include "crypto/primitives.h"
#include "models/errors.h"
#include "voice/voice_frame.h"

#include <QTest>

using namespace qel;
using Result = VoiceCipher::Result;

// This lets the enum serve as a test column type. The macro specialises a Qt template, so it has
// to stay outside the anonymous namespace.
Q_DECLARE_METATYPE(VoiceCipher::Result)

namespace {

// The bytes depend just on seed and position, so a test can rebuild the same frame for comparison,
// and different seeds give distinguishable frames.
QByteArray pcmFrame(int bytes, char seed = 1)
{
    QByteArray pcm(bytes, Qt::Uninitialized);
    for (int i = 0; i < bytes; ++i)
        pcm[i] = char(seed + i * 7);
    return pcm;
}

// An "e1:" extra around a body of `size` bytes that is not a real encryption.
QString extraWithBody(int size)
{
    return QStringLiteral("e1:") + QString::fromLatin1(QByteArray(size, 'x').toBase64());
}

// Flips one bit of the decoded body and encodes it again. The Base64 and the length stay valid, so
// authentication is what has to catch the change. In the body, bytes 0 to 11 are the nonce, 12 to
// 27 the tag, and the ciphertext starts at 28. bodyIndex must lie inside the body.
QString flipped(const QString& extra, int bodyIndex)
{
    QByteArray body = QByteArray::fromBase64(extra.mid(3).toLatin1());
    body[bodyIndex] = char(body[bodyIndex] ^ 0x01);
    return QStringLiteral("e1:") + QString::fromLatin1(body.toBase64());
}

}  // namespace

class TestVoiceFrame : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A fixed expected value catches a change in the derivation that the other tests would miss,
    // since there both ends would change together and still agree.
    void keyMatchesIndependentDerivation()
    {
        // Computed with the openssl command line: pkeyutl -derive, then kdf HKDF.
        const X25519KeyPair own = X25519KeyPair::fromSeed(
            QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
        const QByteArray peer = QByteArray::fromHex("605a725d2a4adfeeb1a29e17edd621c1b7593ee8cdbc44ac6c4ab6e2f805d23c");
        QCOMPARE(deriveVoiceKey(own, peer, QStringLiteral("3f2c1a9e-7b4d-4e0a-9c51-2d8f6b0e4a17")).toHex(),
                 QByteArray("3b8615a6ef278cc1d843e47c60521aebc98fc7cf9f5669531321609d49e61e32"));
    }

    void bothEndsDeriveOneKeyPerCall()
    {
        const X25519KeyPair caller = X25519KeyPair::generate();
        const X25519KeyPair callee = X25519KeyPair::generate();
        const QString callId = QStringLiteral("call-1");
        const QByteArray key = deriveVoiceKey(caller, callee.publicKey(), callId);
        QCOMPARE(key.size(), kVoiceKeySize);
        // Each side combines its own private key with the other's public key, and both must arrive
        // at the same result. The call id goes into the derivation, so the same pair of keys gives
        // another key for another call.
        QCOMPARE(deriveVoiceKey(callee, caller.publicKey(), callId), key);
        QVERIFY(deriveVoiceKey(callee, caller.publicKey(), QStringLiteral("call-2")) != key);
    }

    void peerKeyMustBe32UsableBytes_data()
    {
        QTest::addColumn<QByteArray>("peer");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("31 bytes") << QByteArray(31, 'k');
        QTest::newRow("33 bytes") << QByteArray(33, 'k');
        // This peer has the right length, so a length check alone would let it through.
        QTest::newRow("low-order point") << QByteArray(32, '\0');
    }

    void peerKeyMustBe32UsableBytes()
    {
        QFETCH(QByteArray, peer);
        QVERIFY_THROWS_EXCEPTION(CryptoError, deriveVoiceKey(X25519KeyPair::generate(), peer, QStringLiteral("c")));
    }

    void frameRoundTripsAtItsWireSize()
    {
        const QByteArray key = randomBytes(32);
        const QByteArray pcm = pcmFrame(kVoiceFrameBytes);
        const QString extra = sealVoiceFrame(key, pcm);
        QVERIFY(extra.startsWith(QStringLiteral("e1:")));
        // The body is 12 bytes of nonce, 16 of tag and 3200 of samples, 3228 in all. Base64 turns
        // that into 4304 characters, and the prefix adds 3.
        QCOMPARE(extra.size(), 4307);
        QCOMPARE(openVoiceFrame(key, parseVoiceFrame(extra)), pcm);
        QVERIFY(sealVoiceFrame(key, pcm) != extra);  // a fresh nonce every time
    }

    void receivedFramesAreCheckedBeforePlaying_data()
    {
        QTest::addColumn<QString>("extra");
        QTest::addColumn<Result>("expected");
        // This must equal the key the test body gives its cipher, or the rows built from good
        // would fail for the wrong reason.
        const QByteArray key = QByteArray(32, 'K');
        const QString good = sealVoiceFrame(key, pcmFrame(kVoiceFrameBytes));
        QTest::newRow("empty") << QString() << Result::notEncrypted;
        QTest::newRow("plain Base64 PCM") << QString::fromLatin1(pcmFrame(320).toBase64()) << Result::notEncrypted;
        QTest::newRow("bad Base64") << QStringLiteral("e1:!!!!") << Result::malformed;
        // 3228 is divisible by three, so the text has no padding and chopping removes a real
        // character.
        QTest::newRow("truncated Base64") << good.chopped(1) << Result::malformed;
        QTest::newRow("non-Latin text") << QStringLiteral("e1:ДДДД") << Result::malformed;
        // The next rows walk the length limits: past the 28 bytes of nonce and tag there must be
        // at least one sample, a whole number of samples and at most 3200 bytes. None of these
        // bodies is a real encryption, so malformed rather than forged shows that the length is
        // checked before decryption.
        QTest::newRow("body of 27 bytes") << extraWithBody(27) << Result::malformed;
        QTest::newRow("no samples") << extraWithBody(28) << Result::malformed;
        QTest::newRow("half a sample") << extraWithBody(28 + 3199) << Result::malformed;
        QTest::newRow("more than a frame") << extraWithBody(28 + 3202) << Result::malformed;
        QTest::newRow("far too long") << extraWithBody(100000) << Result::malformed;
        QTest::newRow("nonce changed") << flipped(good, 0) << Result::forged;
        QTest::newRow("tag changed") << flipped(good, 12) << Result::forged;
        QTest::newRow("ciphertext changed") << flipped(good, 28 + 100) << Result::forged;
        QTest::newRow("another key") << sealVoiceFrame(QByteArray(32, 'O'), pcmFrame(640)) << Result::forged;
        // 640 bytes are 320 samples. A frame may be shorter than the full size.
        QTest::newRow("short frame") << sealVoiceFrame(key, pcmFrame(640)) << Result::played;
    }

    void receivedFramesAreCheckedBeforePlaying()
    {
        QFETCH(QString, extra);
        QFETCH(Result, expected);
        VoiceCipher cipher(QByteArray(32, 'K'));
        QByteArray pcm;
        QCOMPARE(cipher.open(extra, pcm), expected);
        // The cipher is new for each row, so the total is exactly one for any refusal, including
        // text that was not encrypted.
        QCOMPARE(cipher.drops().total(), expected == Result::played ? 0 : 1);
        // pcm starts empty and must stay so after a refusal, so no rejected audio can reach the
        // output.
        QCOMPARE(pcm.isEmpty(), expected != Result::played);
    }

    void replayedAndReflectedFramesAreDropped()
    {
        const QByteArray key = randomBytes(32);
        VoiceCipher alice(key);
        VoiceCipher bob(key);
        const QString fromAlice = *alice.seal(pcmFrame(kVoiceFrameBytes, 3));
        QByteArray pcm;
        QCOMPARE(bob.open(fromAlice, pcm), Result::played);
        // The second copy still decrypts correctly, so it is recognised by its nonce, which bob
        // remembers from the first.
        QCOMPARE(bob.open(fromAlice, pcm), Result::replayed);
        // The relay sends Alice's own frame back to her: same key, so only the nonce tells.
        QCOMPARE(alice.open(fromAlice, pcm), Result::reflected);
        QCOMPARE(bob.drops().replayed, 1);
        QCOMPARE(alice.drops().reflected, 1);

        // A forged frame carrying the nonce of a real one does not block the real one.
        const QString next = *alice.seal(pcmFrame(640, 5));
        // Byte 20 lies in the tag, so the nonce is untouched. A nonce may be remembered just after
        // the tag has been verified; otherwise this forgery would make the real frame below count
        // as replayed.
        QCOMPARE(bob.open(flipped(next, 20), pcm), Result::forged);
        QCOMPARE(bob.open(next, pcm), Result::played);
        QCOMPARE(pcm, pcmFrame(640, 5));
    }

    void noKeyMeansNoVoice()
    {
        const QByteArray key = randomBytes(32);
        // The frame is sealed with a full key outside the ciphers under test, so a refusal can be
        // due just to the cipher's own missing key.
        const QString frame = sealVoiceFrame(key, pcmFrame(640));
        QByteArray pcm;
        // A key of the wrong length counts as no key, and the constructor does not throw.
        for (const QByteArray& bad : {QByteArray(), QByteArray(31, 'k')}) {
            VoiceCipher cipher(bad);
            QVERIFY(!cipher.hasKey());
            QVERIFY(!cipher.seal(pcmFrame(640)));
            QCOMPARE(cipher.open(frame, pcm), Result::noKey);
        }
        VoiceCipher ended(key);
        QCOMPARE(ended.open(frame, pcm), Result::played);
        ended.wipe();
        QVERIFY(!ended.hasKey());
        QVERIFY(!ended.seal(pcmFrame(640)));
        // A newly sealed frame is used because the first one has already been played, so a replay
        // cannot be the reason for the refusal.
        QCOMPARE(ended.open(sealVoiceFrame(key, pcmFrame(640)), pcm), Result::noKey);
    }
};

QTEST_GUILESS_MAIN(TestVoiceFrame)
#include "tst_voice_frame.moc"
