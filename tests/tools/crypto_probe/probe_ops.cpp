/*
 * Turns one line of JSON into one line of answer by running a single cryptographic operation on
 * it. handleLine() parses the request, looks up its "op" in the table from operations(), and lets
 * the chosen function read its fields and append results to the answer. The functions share no
 * state: keys, identities and ratchet states come in with the request and go back in the answer,
 * so the caller must carry them from one line to the next. Failures leave the functions as
 * exceptions, which handleLine() turns into an error answer with a kind.
 */
#include "probe_ops.h"

#include "crypto/codec.h"
#include "crypto/crypto_error.h"
#include "crypto/identity.h"
#include "crypto/media_crypto.h"
#include "crypto/ratchet.h"
#include "storage/sealed_value.h"
#include "crypto/x3dh.h"
#include "models/errors.h"
#include "models/json_read.h"
#include "crypto/self_envelope.h"
#include "e2ee/vault_service.h"
#include "voice/voice_frame.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <exception>

namespace qel::probe {

namespace {

QByteArray bytesOf(const QJsonObject& r, const QString& key)
{
    return b64d(QStringView(json::requireString(r, key)));
}

// An absent field gives nullopt, while a present one goes through the same decoding as a required
// field, so bad Base64 is not mistaken for "not given".
std::optional<QByteArray> optionalBytesOf(const QJsonObject& r, const QString& key)
{
    const auto text = json::optString(r, key);
    if (!text)
        return std::nullopt;
    return b64d(QStringView(*text));
}

QJsonObject objectOf(const QJsonObject& r, const QString& key)
{
    return json::requireObject(r.value(key), key);
}

// An identity's X25519 key, given either as the identity public string or as bare Base64.
QByteArray x25519IdentityOf(const QJsonObject& r, const QString& key)
{
    // A colon is not in the Base64 alphabet, so finding one is enough to tell the identity public
    // string from a bare key.
    const QString text = json::requireString(r, key);
    if (text.contains(QLatin1Char(':')))
        return decodeIdentityPublic(text).first;
    const QByteArray raw = b64d(QStringView(text));
    // Bare Base64 carries no structure to check, so the length is the test: an X25519 public key
    // is 32 bytes, which is 44 Base64 characters with padding.
    if (raw.size() != 32)
        throw FormatError(QStringLiteral("Invalid identity public key length"));
    return raw;
}

void identityNew(const QJsonObject&, JsonWriter& a)
{
    const IdentityMaterial m = generateIdentityMaterial();
    // putRaw takes text that is already JSON and nests it as a value. The object can be sent back
    // unchanged as "identity" in later requests, where IdentityMaterial::fromJson reads it.
    a.putRaw(QStringLiteral("identity"), m.toJson());
}

void spkVerify(const QJsonObject& r, JsonWriter& a)
{
    const auto [x, ed] = decodeIdentityPublic(json::requireString(r, QStringLiteral("identity_public")));
    Q_UNUSED(x);
    // The verdict is a result and not an error: a signature that verifies as false is answered
    // with "ok": true and "valid": false.
    a.put(QStringLiteral("valid"),
          verifySignedPreKey(ed, bytesOf(r, QStringLiteral("spk_sig")), bytesOf(r, QStringLiteral("spk_pub"))));
}

void x3dhInitiateOp(const QJsonObject& r, JsonWriter& a)
{
    const IdentityMaterial own = IdentityMaterial::fromJson(objectOf(r, QStringLiteral("identity")));
    // X3DH also works without a one-time prekey, hence the optional field. If one is used here,
    // x3dh_receive must get the private half of the same key, or the two sides end with different
    // secrets.
    const X3dhSenderResult res =
        x3dhInitiate(own, x25519IdentityOf(r, QStringLiteral("peer_identity_public")),
                     optionalBytesOf(r, QStringLiteral("peer_otpk")), bytesOf(r, QStringLiteral("peer_spk")));
    a.put(QStringLiteral("sk"), b64e(res.sharedSecret));
    // The receiver cannot derive the secret without this key; it is the "ephemeral_pub" that
    // x3dh_receive expects.
    a.put(QStringLiteral("ephemeral_pub"), b64e(res.ephemeralPublic));
}

void x3dhReceiveOp(const QJsonObject& r, JsonWriter& a)
{
    const IdentityMaterial own = IdentityMaterial::fromJson(objectOf(r, QStringLiteral("identity")));
    std::optional<X25519KeyPair> otpk;
    if (const auto seed = optionalBytesOf(r, QStringLiteral("otpk_priv")))
        otpk = X25519KeyPair::fromSeed(*seed);
    const QByteArray sk = x3dhReceive(own, bytesOf(r, QStringLiteral("ephemeral_pub")),
                                      x25519IdentityOf(r, QStringLiteral("initiator_identity_public")), otpk);
    a.put(QStringLiteral("sk"), b64e(sk));
}

void ratchetInitSenderOp(const QJsonObject& r, JsonWriter& a)
{
    // "sk" is the secret from x3dh_initiate, and the peer's signed prekey serves as its first
    // ratchet key. The receiver therefore has to start from the private half of that same prekey.
    const RatchetState s = ratchetInitSender(bytesOf(r, QStringLiteral("peer_spk")), bytesOf(r, QStringLiteral("sk")));
    a.putRaw(QStringLiteral("state"), s.toJson());
}

void ratchetInitReceiverOp(const QJsonObject& r, JsonWriter& a)
{
    const X25519KeyPair spk = X25519KeyPair::fromSeed(bytesOf(r, QStringLiteral("spk_priv")));
    // The public key follows from the seed, so "spk_pub" is only a cross-check. It stops a request
    // with mismatched halves here, before it can show up later as a message that does not decrypt.
    if (const auto pub = optionalBytesOf(r, QStringLiteral("spk_pub")); pub && *pub != spk.publicKey())
        throw ArgumentError(QStringLiteral("spk_pub does not belong to spk_priv"));
    const RatchetState s = ratchetInitReceiver(spk, bytesOf(r, QStringLiteral("sk")));
    a.putRaw(QStringLiteral("state"), s.toJson());
}

void ratchetEncryptOp(const QJsonObject& r, JsonWriter& a)
{
    RatchetState s = RatchetState::fromJson(objectOf(r, QStringLiteral("state")));
    const EncryptedEnvelope env = ratchetEncrypt(s, bytesOf(r, QStringLiteral("plaintext")));
    // Encrypting advances the state, so it is written out after the call. The caller must use this
    // state for its next message; going back to the earlier one would derive the same message key
    // again.
    a.putRaw(QStringLiteral("state"), s.toJson());
    a.putRaw(QStringLiteral("header"), env.header.toJson());
    a.put(QStringLiteral("ciphertext"), b64e(env.ciphertext));
    a.put(QStringLiteral("nonce"), b64e(env.nonce));
    a.put(QStringLiteral("mac"), b64e(env.mac));
}

void ratchetDecryptOp(const QJsonObject& r, JsonWriter& a)
{
    RatchetState s = RatchetState::fromJson(objectOf(r, QStringLiteral("state")));
    EncryptedEnvelope env;
    env.header = RatchetHeader::fromJson(objectOf(r, QStringLiteral("header")));
    env.ciphertext = bytesOf(r, QStringLiteral("ciphertext"));
    env.nonce = bytesOf(r, QStringLiteral("nonce"));
    env.mac = bytesOf(r, QStringLiteral("mac"));
    // When this throws, the answer under construction is dropped and no state is returned, so the
    // caller goes on with the state it sent.
    const QByteArray plaintext = ratchetDecrypt(s, env);
    a.putRaw(QStringLiteral("state"), s.toJson());
    a.put(QStringLiteral("plaintext"), b64e(plaintext));
}

void mediaEncryptOp(const QJsonObject& r, JsonWriter& a)
{
    // The request has no key field: the key comes out of the encryption and must be kept by the
    // caller, since media_decrypt needs it together with the payload.
    const EncryptedMedia m = encryptMediaBytes(bytesOf(r, QStringLiteral("data")));
    a.put(QStringLiteral("key"), b64e(m.key));
    a.put(QStringLiteral("payload"), b64e(m.payload));
}

void mediaDecryptOp(const QJsonObject& r, JsonWriter& a)
{
    a.put(QStringLiteral("data"),
          b64e(decryptMediaBytes(bytesOf(r, QStringLiteral("payload")), bytesOf(r, QStringLiteral("key")))));
}

void storeEncryptOp(const QJsonObject& r, JsonWriter& a)
{
    // Only the key is Base64 here. "text" is taken as it stands, and the sealed value is already a
    // string that store_decrypt accepts as "value".
    a.put(QStringLiteral("value"),
          sealValue(bytesOf(r, QStringLiteral("key")), json::requireString(r, QStringLiteral("text"))));
}

void storeDecryptOp(const QJsonObject& r, JsonWriter& a)
{
    a.put(QStringLiteral("text"),
          openValueText(bytesOf(r, QStringLiteral("key")), json::requireString(r, QStringLiteral("value"))));
}

// The self envelope carries text: "plaintext" is the message text itself, not Base64.
void selfEncryptOp(const QJsonObject& r, JsonWriter& a)
{
    const IdentityMaterial own = IdentityMaterial::fromJson(objectOf(r, QStringLiteral("identity")));
    a.putRaw(QStringLiteral("envelope"), encryptSelfEnvelope(own, json::requireString(r, QStringLiteral("plaintext"))));
}

// "envelope" as a JSON object or as the envelope's text, the way it travels in a message.
QJsonObject envelopeOf(const QJsonObject& r)
{
    const QJsonValue v = r.value(QStringLiteral("envelope"));
    if (v.isString()) {
        // Malformed text gives a null document, so broken JSON and valid JSON of another type,
        // such as an array, both end in the error below.
        const QJsonDocument doc = QJsonDocument::fromJson(v.toString().toUtf8());
        if (!doc.isObject())
            throw FormatError(QStringLiteral("Invalid message envelope JSON"));
        return doc.object();
    }
    return objectOf(r, QStringLiteral("envelope"));
}

void selfDecryptOp(const QJsonObject& r, JsonWriter& a)
{
    const IdentityMaterial own = IdentityMaterial::fromJson(objectOf(r, QStringLiteral("identity")));
    a.put(QStringLiteral("plaintext"), decryptSelfEnvelope(own, envelopeOf(r)));
}

// password (text, used as typed), salt (Base64), encrypted_vault (the server's string, or the
// object it holds) -> vault, the decrypted JSON object.
void vaultDecryptOp(const QJsonObject& r, JsonWriter& a)
{
    const QJsonValue sealedValue = r.value(QStringLiteral("encrypted_vault"));
    // An object is turned back into compact text so that both forms take the same path through
    // readSealedVault.
    const QString sealedText = sealedValue.isObject()
                                   ? QString::fromUtf8(QJsonDocument(sealedValue.toObject()).toJson(QJsonDocument::Compact))
                                   : json::requireString(r, QStringLiteral("encrypted_vault"));
    const SealedVault sealed = VaultService::readSealedVault(sealedText, json::requireString(r, QStringLiteral("salt")));
    // The salt has to come from the sealed vault read above, which is why reading precedes key
    // derivation. Opening and then parsing the plaintext follow with that key.
    const QByteArray key = VaultService::deriveKeyNow(json::requireString(r, QStringLiteral("password")), sealed.salt);
    const QJsonObject vault = VaultService::parseVaultPlaintext(VaultService::openVault(sealed, key));
    a.putRaw(QStringLiteral("vault"), QJsonDocument(vault).toJson(QJsonDocument::Compact));
}

// own_priv (32-byte X25519 seed), peer_pub, call_id (text) -> key
void voiceKeyOp(const QJsonObject& r, JsonWriter& a)
{
    const X25519KeyPair own = X25519KeyPair::fromSeed(bytesOf(r, QStringLiteral("own_priv")));
    a.put(QStringLiteral("key"), b64e(deriveVoiceKey(own, bytesOf(r, QStringLiteral("peer_pub")),
                                                     json::requireString(r, QStringLiteral("call_id")))));
}

// key, pcm -> extra, the "e1:" text of an "audio" signal
void voiceEncryptOp(const QJsonObject& r, JsonWriter& a)
{
    a.put(QStringLiteral("extra"), sealVoiceFrame(bytesOf(r, QStringLiteral("key")), bytesOf(r, QStringLiteral("pcm"))));
}

// key, extra -> pcm
void voiceDecryptOp(const QJsonObject& r, JsonWriter& a)
{
    const VoiceFrameBody frame = parseVoiceFrame(json::requireString(r, QStringLiteral("extra")));
    a.put(QStringLiteral("pcm"), b64e(openVoiceFrame(bytesOf(r, QStringLiteral("key")), frame)));
}

// Builds the answer from a fresh writer, so nothing a failed operation had appended gets in. An
// undefined id is left out, whereas an explicit null is echoed as null. An unknown operation with
// id 7 gives id 7, "ok": false, the message and the kind "argument".
QByteArray errorAnswer(const QJsonValue& id, const QString& message, const char* kind)
{
    JsonWriter w;
    if (!id.isUndefined())
        w.put(QStringLiteral("id"), id);
    w.put(QStringLiteral("ok"), false);
    w.put(QStringLiteral("error"), message);
    w.put(QStringLiteral("error_kind"), QLatin1String(kind));
    return w.toJson();
}

}  // namespace

// The keys are the "op" names callers send, so renaming one breaks them. A new operation needs a
// function with the Operation signature and an entry here.
QHash<QString, Operation> operations()
{
    return {
        {QStringLiteral("identity_new"), identityNew},
        {QStringLiteral("spk_verify"), spkVerify},
        {QStringLiteral("x3dh_initiate"), x3dhInitiateOp},
        {QStringLiteral("x3dh_receive"), x3dhReceiveOp},
        {QStringLiteral("ratchet_init_sender"), ratchetInitSenderOp},
        {QStringLiteral("ratchet_init_receiver"), ratchetInitReceiverOp},
        {QStringLiteral("ratchet_encrypt"), ratchetEncryptOp},
        {QStringLiteral("ratchet_decrypt"), ratchetDecryptOp},
        {QStringLiteral("media_encrypt"), mediaEncryptOp},
        {QStringLiteral("media_decrypt"), mediaDecryptOp},
        {QStringLiteral("store_encrypt"), storeEncryptOp},
        {QStringLiteral("store_decrypt"), storeDecryptOp},
        {QStringLiteral("self_encrypt"), selfEncryptOp},
        {QStringLiteral("self_decrypt"), selfDecryptOp},
        {QStringLiteral("vault_decrypt"), vaultDecryptOp},
        {QStringLiteral("voice_key"), voiceKeyOp},
        {QStringLiteral("voice_encrypt"), voiceEncryptOp},
        {QStringLiteral("voice_decrypt"), voiceDecryptOp},
    };
}

QByteArray handleLine(const QByteArray& line, const QHash<QString, Operation>& ops)
{
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &parseError);
    // No id can be read from such a line, so the answer goes without one. An empty line lands here
    // too and still gets its answer.
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return errorAnswer(QJsonValue::Undefined, QStringLiteral("Each line must be one JSON object"), "format");
    const QJsonObject request = doc.object();
    const QJsonValue id = request.value(QStringLiteral("id"));
    try {
        const QString op = json::requireString(request, QStringLiteral("op"));
        const auto it = ops.constFind(op);
        if (it == ops.cend())
            return errorAnswer(id, QStringLiteral("Unknown operation \"%1\"").arg(op), "argument");
        JsonWriter answer;
        if (!id.isUndefined())
            answer.put(QStringLiteral("id"), id);
        // "ok": true is written before the operation has run. That holds because an exception
        // abandons this writer and errorAnswer() starts another.
        answer.put(QStringLiteral("ok"), true);
        (*it)(request, answer);
        // Handlers are tried from top to bottom and the first match wins, so a class derived from
        // another one listed must stay above it, or it would be reported under the broader kind.
        // std::exception comes last to catch the rest.
        return answer.toJson();
    } catch (const AuthenticationError& e) {
        return errorAnswer(id, e.message(), "auth");
    } catch (const StateError& e) {
        return errorAnswer(id, e.message(), "state");
    } catch (const ArgumentError& e) {
        return errorAnswer(id, e.message(), "argument");
    } catch (const CryptoError& e) {
        return errorAnswer(id, e.message(), "crypto");
    } catch (const FormatError& e) {
        return errorAnswer(id, e.message(), "format");
    } catch (const std::exception& e) {
        return errorAnswer(id, QString::fromUtf8(e.what()), "other");
    }
}

}  // namespace qel::probe
