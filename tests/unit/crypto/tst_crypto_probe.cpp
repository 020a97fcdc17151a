// crypto_probe driven as other implementations drive it: JSON lines over a pipe.

#include "crypto/codec.h"
#include "crypto/identity.h"
#include "crypto/media_crypto.h"
#include "crypto/primitives.h"
#include "crypto/ratchet.h"
#include "storage/sealed_value.h"
#include "voice/voice_frame.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

using namespace qel;

// Each test talks to a freshly started probe process, one JSON object per line each way, and
// checks its answers against the same operations run in this process through the library. The
// requests go through askLine, which ask and okAnswer wrap. Since the process starts in init and
// must end by itself in cleanup, every test also checks that the probe survives its requests and
// exits normally.
class TestCryptoProbe : public QObject {
    Q_OBJECT

private:
    // One object for all tests: init starts the program in it and cleanup waits for that run to
    // end, so the next start finds it idle.
    QProcess _probe;

    // Sends one raw line and returns the parsed answer. A timeout or a malformed answer becomes an
    // object with just a "probe" key; its missing "ok" equals neither true nor false, so callers
    // comparing "ok" fail either way and the text says why.
    QJsonObject askLine(const QByteArray& line)
    {
        _probe.write(line + '\n');
        // A ready signal may bring only part of a line, so the loop goes on until a whole one is
        // buffered. The ten seconds apply to each wait, not to the answer as a whole.
        while (!_probe.canReadLine()) {
            if (!_probe.waitForReadyRead(10000))
                return QJsonObject{{"probe", "no answer"}};
        }
        const QByteArray answer = _probe.readLine();
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(answer, &error);
        // Valid JSON is not enough: an array parses without error but is rejected here, because
        // each answer has to be an object.
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            return QJsonObject{{"probe", "answer is not one JSON object"}};
        return doc.object();
    }

    // Compact output matters: the indented form contains line breaks, and the probe would take one
    // request for several lines.
    QJsonObject ask(const QJsonObject& request) { return askLine(QJsonDocument(request).toJson(QJsonDocument::Compact)); }

    // For requests that should succeed. A refusal is only logged, with the operation and the full
    // answer, and the answer is still returned, so it is the caller's comparison of the expected
    // field that fails the test.
    QJsonObject okAnswer(const QJsonObject& request)
    {
        const QJsonObject a = ask(request);
        if (a.value("ok") != QJsonValue(true))
            qWarning() << "probe refused" << request.value("op").toString() << a;
        return a;
    }

    // Joins the two public keys as "x_pub:ed_pub", the text form in which the probe takes another
    // party's identity.
    static QString identityPublicOf(const QJsonObject& identity)
    {
        return identity.value("x_pub").toString() + ":" + identity.value("ed_pub").toString();
    }

private Q_SLOTS:
    // Qt Test runs this before each test function and before each data row, so no row sees a
    // process that an earlier one has used.
    void init()
    {
        _probe.start(QStringLiteral(CRYPTO_PROBE_PATH), {});
        QVERIFY(_probe.waitForStarted());
    }

    void cleanup()
    {
        // Closing the channel gives the probe end of input, its signal to leave. Without it the
        // probe would keep waiting for lines and the next check would time out.
        _probe.closeWriteChannel();
        QVERIFY(_probe.waitForFinished(10000));
        // Checked before the exit code, which means something only after a normal exit. The code
        // must be 0 even when the test provoked error answers.
        QCOMPARE(_probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(_probe.exitCode(), 0);
    }

    // Walks a whole conversation: two identities, the signed prekey check, the X3DH agreement on
    // both sides, then ratchet messages in both directions. Each step feeds on fields returned by
    // earlier ones, so the order is fixed.
    void sessionThroughTheProbe()
    {
        const QJsonObject alice = okAnswer({{"op", "identity_new"}}).value("identity").toObject();
        const QJsonObject bob = okAnswer({{"op", "identity_new"}, {"id", 7}}).value("identity").toObject();
        QCOMPARE(alice.keys().size(), 9);
        QCOMPARE(bob.value("spk_id"), QJsonValue(1));

        const QJsonObject verify = okAnswer({{"op", "spk_verify"},
                                             {"identity_public", identityPublicOf(bob)},
                                             {"spk_pub", bob.value("spk_pub")},
                                             {"spk_sig", bob.value("spk_sig")}});
        QCOMPARE(verify.value("valid"), QJsonValue(true));
        // The same key and signature under the wrong identity. The request itself still succeeds:
        // a signature that does not match is a result, "valid" false, and not an error.
        QCOMPARE(okAnswer({{"op", "spk_verify"},
                           {"identity_public", identityPublicOf(alice)},
                           {"spk_pub", bob.value("spk_pub")},
                           {"spk_sig", bob.value("spk_sig")}})
                     .value("valid"),
                 QJsonValue(false));

        // One key with id 3, made by the library and not by the probe, so the agreement below also
        // shows that the probe accepts the library's keys.
        const OneTimePreKey otpk = generateOneTimePreKeys(3, 1).first();
        const QJsonObject init = okAnswer({{"op", "x3dh_initiate"},
                                           {"identity", alice},
                                           {"peer_identity_public", identityPublicOf(bob)},
                                           {"peer_spk", bob.value("spk_pub")},
                                           {"peer_otpk", b64e(otpk.publicKey)}});
        // Bob's side gets his full identity but only public values of Alice, plus the private half
        // of the one-time key whose public half she used.
        const QJsonObject recv = okAnswer({{"op", "x3dh_receive"},
                                           {"identity", bob},
                                           {"ephemeral_pub", init.value("ephemeral_pub")},
                                           {"initiator_identity_public", identityPublicOf(alice)},
                                           {"otpk_priv", b64e(otpk.keyPair.privateSeed())}});
        // Comes before the comparison because two answers that both lack "sk" would compare equal.
        QVERIFY(!init.value("sk").toString().isEmpty());
        QCOMPARE(recv.value("sk"), init.value("sk"));
        const QJsonObject recvNoOtpk = okAnswer({{"op", "x3dh_receive"},
                                                 {"identity", bob},
                                                 {"ephemeral_pub", init.value("ephemeral_pub")},
                                                 {"initiator_identity_public", identityPublicOf(alice)},
                                                 {"otpk_priv", QJsonValue::Null}});
        // Null means that no one-time key was used. Alice did mix one in, so leaving it out has to
        // lead to another secret.
        QVERIFY(recvNoOtpk.value("sk") != init.value("sk"));

        // The sender starts from the shared secret and Bob's signed public prekey; the receiver
        // below needs the same secret and the full key pair behind that prekey.
        QJsonObject a = okAnswer({{"op", "ratchet_init_sender"}, {"sk", init.value("sk")}, {"peer_spk", bob.value("spk_pub")}})
                            .value("state")
                            .toObject();
        QJsonObject b = okAnswer({{"op", "ratchet_init_receiver"},
                                  {"sk", recv.value("sk")},
                                  {"spk_priv", bob.value("spk_priv")},
                                  {"spk_pub", bob.value("spk_pub")}})
                            .value("state")
                            .toObject();
        // The receiver has no sending chain until a first message arrives, which is why the script
        // has to open with a message from Alice.
        QVERIFY(b.value("cks").isNull());

        // Two turns, each side's state carried only as JSON between the calls.
        const QList<QPair<bool, QByteArray>> script = {
            {true, "hello bob"}, {true, "second"}, {false, "hi alice"}, {true, "third"}};
        // Two messages in a row stay in one sending chain, and each change of speaker makes the
        // ratchet step. Alice, Alice, Bob, Alice covers both cases.
        for (const auto& [fromAlice, text] : script) {
            // References, not copies: the new states assigned through them below land in a and b
            // and are used by the next message.
            QJsonObject& from = fromAlice ? a : b;
            QJsonObject& to = fromAlice ? b : a;
            const QJsonObject enc =
                okAnswer({{"op", "ratchet_encrypt"}, {"state", from}, {"plaintext", b64e(text)}});
            // The returned state must replace the old one, since encrypting again from the old
            // state would use the same message key twice.
            from = enc.value("state").toObject();
            const QJsonObject header = enc.value("header").toObject();
            QCOMPARE(header.keys().size(), 3);
            const QJsonObject dec = okAnswer({{"op", "ratchet_decrypt"},
                                              {"state", to},
                                              {"header", header},
                                              {"ciphertext", enc.value("ciphertext")},
                                              {"nonce", enc.value("nonce")},
                                              {"mac", enc.value("mac")}});
            QCOMPARE(b64d(QStringView(dec.value("plaintext").toString())), text);
            to = dec.value("state").toObject();
        }
        // The probe's states are the library's states.
        RatchetState libA = RatchetState::fromJson(a);
        // Both states have been through four messages by now. Alice spoke last, so the fifth
        // message, done by the library alone, continues her current chain.
        RatchetState libB = RatchetState::fromJson(b);
        QCOMPARE(ratchetDecrypt(libB, ratchetEncrypt(libA, "in process")), QByteArray("in process"));
    }

    // Every format is checked in both directions, what the probe encrypts and what the library
    // encrypts, so a mistake made alike in both halves of one side cannot hide.
    void mediaAndStoreValuesCrossCheck()
    {
        const QByteArray data = randomBytes(1000);
        const QJsonObject media = okAnswer({{"op", "media_encrypt"}, {"data", b64e(data)}});
        QCOMPARE(decryptMediaBytes(b64d(QStringView(media.value("payload").toString())),
                                   b64d(QStringView(media.value("key").toString()))),
                 data);
        const EncryptedMedia local = encryptMediaBytes(data);
        QCOMPARE(okAnswer({{"op", "media_decrypt"}, {"key", b64e(local.key)}, {"payload", b64e(local.payload)}})
                     .value("data")
                     .toString(),
                 b64e(data));

        const QByteArray key = randomBytes(32);
        // Non-ASCII text, so that a wrong text encoding on either side shows up as a difference.
        const QString value = sealValue(key, QStringLiteral("привет"));
        QCOMPARE(okAnswer({{"op", "store_decrypt"}, {"key", b64e(key)}, {"value", value}}).value("text").toString(),
                 QStringLiteral("привет"));
        const QString probeValue =
            okAnswer({{"op", "store_encrypt"}, {"key", b64e(key)}, {"text", "text"}}).value("value").toString();
        QVERIFY(probeValue.startsWith("enc:"));
        QCOMPARE(openValueText(key, probeValue), QStringLiteral("text"));

        // Plain ask, because a refusal is what is expected here and okAnswer would log it as a
        // problem.
        const QJsonObject wrongKey = ask({{"op", "store_decrypt"}, {"key", b64e(randomBytes(32))}, {"value", value}});
        QCOMPARE(wrongKey.value("ok"), QJsonValue(false));
        QCOMPARE(wrongKey.value("error").toString(), QStringLiteral("wrong message authentication code"));
        QCOMPARE(wrongKey.value("error_kind").toString(), QStringLiteral("auth"));
    }

    void voiceFramesCrossCheck()
    {
        const X25519KeyPair caller = X25519KeyPair::generate();
        const X25519KeyPair callee = X25519KeyPair::generate();
        const QString callId = QStringLiteral("8d0f4a52-3c1e-4b7a-9e26-5f1d0c9b7a31");
        const QString key = okAnswer({{"op", "voice_key"},
                                      {"own_priv", b64e(caller.privateSeed())},
                                      {"peer_pub", b64e(callee.publicKey())},
                                      {"call_id", callId}})
                                .value("key")
                                .toString();
        // Both ends must reach one key: the probe from the caller's private and the callee's
        // public key, the library the other way round. The call id enters both derivations.
        QCOMPARE(key, b64e(deriveVoiceKey(callee, caller.publicKey(), callId)));

        const QByteArray pcm = randomBytes(3200);
        const QString extra = okAnswer({{"op", "voice_encrypt"}, {"key", key}, {"pcm", b64e(pcm)}}).value("extra").toString();
        // The frame travels as text, so it is parsed first and then opened with the decoded key.
        QCOMPARE(openVoiceFrame(b64d(QStringView(key)), parseVoiceFrame(extra)), pcm);
        const QString local = sealVoiceFrame(b64d(QStringView(key)), pcm);
        QCOMPARE(okAnswer({{"op", "voice_decrypt"}, {"key", key}, {"extra", local}}).value("pcm").toString(), b64e(pcm));

        const QJsonObject wrongKey = ask({{"op", "voice_decrypt"}, {"key", b64e(randomBytes(32))}, {"extra", local}});
        QCOMPARE(wrongKey.value("error_kind").toString(), QStringLiteral("auth"));
    }

    // Each row is a raw line with the exact error text it must produce. The rows go from lines
    // that are not objects, through missing fields, to values that decode but have the wrong size
    // or shape.
    void badLinesGetErrorsAndTheProbeGoesOn_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("error");
        QTest::newRow("not JSON") << QByteArray("garbage") << "Each line must be one JSON object";
        QTest::newRow("array") << QByteArray("[1,2]") << "Each line must be one JSON object";
        // Sent as a lone line break. It must be answered too, or a caller counting one answer per
        // line would fall out of step.
        QTest::newRow("blank") << QByteArray("") << "Each line must be one JSON object";
        QTest::newRow("no op") << QByteArray(R"({"x":1})") << R"(JSON key "op": expected text)";
        QTest::newRow("unknown op") << QByteArray(R"({"op":"launch"})") << R"(Unknown operation "launch")";
        QTest::newRow("missing inputs") << QByteArray(R"({"op":"ratchet_decrypt"})") << R"(JSON key "state": expected object)";
        QTest::newRow("bad Base64") << QByteArray(R"({"op":"media_decrypt","key":"a","payload":"b"})") << "Invalid Base64 text";
        // "AAAA" is valid Base64 for three bytes, hence the number in the message. The key is just
        // as short, yet the error is about the payload.
        QTest::newRow("short payload") << QByteArray(R"({"op":"media_decrypt","key":"AAAA","payload":"AAAA"})")
                                       << "Encrypted media payload too short (3 bytes)";
        QTest::newRow("bad identity") << QByteArray(R"({"op":"spk_verify","identity_public":"abc","spk_pub":"","spk_sig":""})")
                                      << "Invalid identity public key format";
        QTest::newRow("plain voice frame") << QByteArray(R"({"op":"voice_decrypt","key":"AAAA","extra":"AAAA"})")
                                           << "Voice frame is not encrypted";
        QTest::newRow("short voice key") << QByteArray(R"({"op":"voice_key","own_priv":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","peer_pub":"AAAA","call_id":"c"})")
                                         << "Invalid peer voice key length (3 bytes)";
    }

    void badLinesGetErrorsAndTheProbeGoesOn()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, error);
        const QJsonObject answer = askLine(line);
        QCOMPARE(answer.value("ok"), QJsonValue(false));
        QCOMPARE(answer.value("error").toString(), error);
        // Still alive and answering.
        const QJsonObject next = ask({{"op", "media_encrypt"}, {"data", ""}, {"id", "after"}});
        // A refused line must leave the probe able to serve the next one, and the "id" sent must
        // come back unchanged so that answers can be matched to requests.
        QCOMPARE(next.value("ok"), QJsonValue(true));
        QCOMPARE(next.value("id").toString(), QStringLiteral("after"));
        // Empty data still gives 28 bytes, which is all that the encryption adds around the
        // content.
        QCOMPARE(b64d(QStringView(next.value("payload").toString())).size(), 28);
    }
};

// Builds a main function with a core application and no GUI, so the test runs without a display.
// The moc include after it is needed because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestCryptoProbe)
#include "tst_crypto_probe.moc"
