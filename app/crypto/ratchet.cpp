/*
 * Runs one side of a Double Ratchet session: derives a key per message, seals or opens it with
 * AES-256-GCM, and converts the state to and from JSON. X25519 results mixed into the root key
 * start each chain, and HMAC steps along a chain give the message keys. Decrypting looks among the
 * stored skipped keys first, then walks the receiving chain, turning the ratchet when a header
 * brings a new peer key. The caller's state moves on only after sealing or opening has succeeded.
 */
#include "crypto/ratchet.h"

#include "crypto/codec.h"
#include "models/errors.h"
#include "models/json_read.h"
#include "models/ordered_json.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonParseError>

#include <simdjson.h>

namespace qel {

namespace {

const QByteArray kRootInfo = QByteArrayLiteral("messenger-double-ratchet-root");
// What a chain key is keyed with for the next chain key and for its message key.
const QByteArray kNextChainKey(1, '\x02');
const QByteArray kMessageKey(1, '\x01');

QByteArray requireKey(const QJsonObject& o, const QString& key)
{
    const QByteArray value = b64d(json::requireString(o, key));
    if (value.size() != 32)
        throw FormatError(QStringLiteral("JSON key \"%1\": expected 32 bytes, got %2").arg(key).arg(value.size()));
    return value;
}

std::optional<QByteArray> optionalKey(const QJsonObject& o, const QString& key)
{
    const auto text = json::optString(o, key);
    if (!text)
        return std::nullopt;
    const QByteArray value = b64d(QStringView(*text));
    if (value.size() != 32)
        throw FormatError(QStringLiteral("JSON key \"%1\": expected 32 bytes, got %2").arg(key).arg(value.size()));
    return value;
}

// With both counters at zero or above, the subtraction in skipMessageKeys() cannot overflow.
qint64 requireCount(const QJsonObject& o, const QString& key)
{
    const qint64 v = json::requireInt(o, key);
    if (v < 0)
        json::fail(key, "expected a non-negative integer");
    return v;
}

QJsonValue keyOrNull(const std::optional<QByteArray>& key)
{
    return key ? QJsonValue(b64e(*key)) : QJsonValue(QJsonValue::Null);
}

// Must give the same text as the prefix built in skipMessageKeys(), or stored keys are not found
// again. The names are saved too, so another format would lose the skipped keys of existing
// sessions.
QString skippedName(const QByteArray& ratchetKey, qint64 n)
{
    return b64e(ratchetKey) + QLatin1Char(':') + QString::number(n);
}

// Walks the receiving chain up to, but not including, `until` and stores the key of each message
// passed over. With nr = 3 and until = 5 it stores keys 3 and 4 and leaves nr at 5.
void skipMessageKeys(RatchetState& s, qint64 until)
{
    // After ratchetInitSender() there is a peer key but no receiving chain until the first reply,
    // so nothing to skip.
    if (!s.ckr)
        return;
    // Checked before any derivation, so a header with a huge number costs no hashing.
    if (until - s.nr > kMaxSkippedMessageKeys)
        throw StateError(QStringLiteral("Skipped message key limit exceeded (%1 > %2)")
                             .arg(until - s.nr)
                             .arg(kMaxSkippedMessageKeys));
    if (!s.dhr)
        throw CryptoError(QStringLiteral("Ratchet state has a receiving chain without a ratchet key"));
    if (s.nr >= until)
        return;
    const QString prefix = b64e(*s.dhr) + QLatin1Char(':');
    while (s.nr < until) {
        auto [next, messageKey] = ratchetKdfChain(*s.ckr);
        const QString name = prefix + QString::number(s.nr);
        // A name must be listed once only, since trimming takes one name per stored key.
        if (!s.skipped.contains(name))
            s.skippedOrder.append(name);
        s.skipped.insert(name, messageKey);
        s.ckr = next;
        ++s.nr;
    }
}

// Turns the ratchet in two root steps. The first uses the own current pair, whose public key the
// peer already has, and gives the receiving chain; the second uses a new pair and gives the next
// sending chain. Replacing dhs before the first step would yield a receiving chain the peer does
// not share.
void dhRatchet(RatchetState& s, const RatchetHeader& header)
{
    // Saved before the reset: the next headers carry this length, so the peer can store the keys
    // it still lacks from the finished chain.
    s.pn = s.ns;
    s.ns = 0;
    s.nr = 0;
    s.dhr = header.dh;
    auto [rk1, ckr] = ratchetKdfRoot(s.rk, s.dhs.dh(*s.dhr));
    s.rk = rk1;
    s.ckr = ckr;
    s.dhs = X25519KeyPair::generate();
    s.dhsPub = s.dhs.publicKey();
    auto [rk2, cks] = ratchetKdfRoot(s.rk, s.dhs.dh(*s.dhr));
    s.rk = rk2;
    s.cks = cks;
}

}  // namespace

QPair<QByteArray, QByteArray> ratchetKdfRoot(const QByteArray& rootKey, const QByteArray& dhOutput)
{
    const QByteArray out = hkdfSha256(rootKey, dhOutput, kRootInfo, 64);
    return {out.left(32), out.mid(32)};
}

// The two HMAC inputs differ, so a message key does not reveal the next chain key.
QPair<QByteArray, QByteArray> ratchetKdfChain(const QByteArray& chainKey)
{
    return {hmacSha256(chainKey, kNextChainKey), hmacSha256(chainKey, kMessageKey)};
}

// --- JSON -------------------------------------------------------------------------------------

QByteArray RatchetState::toJson() const
{
    // Follows skippedOrder rather than the map, so that the age of the keys survives saving.
    JsonWriter skippedJson;
    for (const QString& name : skippedOrder)
        skippedJson.put(name, b64e(skipped.value(name)));
    QByteArray seed = dhs.privateSeed();
    QByteArray text = JsonWriter()
                          .put(QStringLiteral("dhs_priv"), b64e(seed))
                          .put(QStringLiteral("dhs_pub"), b64e(dhsPub))
                          .put(QStringLiteral("dhr"), keyOrNull(dhr))
                          .put(QStringLiteral("rk"), b64e(rk))
                          .put(QStringLiteral("cks"), keyOrNull(cks))
                          .put(QStringLiteral("ckr"), keyOrNull(ckr))
                          .put(QStringLiteral("ns"), ns)
                          .put(QStringLiteral("nr"), nr)
                          .put(QStringLiteral("pn"), pn)
                          .putRaw(QStringLiteral("skipped"), skippedJson.toJson())
                          .toJson();
    secureWipe(seed);
    return text;
}

RatchetState RatchetState::fromJson(const QJsonObject& o)
{
    RatchetState s;
    QByteArray seed = requireKey(o, QStringLiteral("dhs_priv"));
    s.dhsPub = requireKey(o, QStringLiteral("dhs_pub"));
    s.dhr = optionalKey(o, QStringLiteral("dhr"));
    s.rk = requireKey(o, QStringLiteral("rk"));
    s.cks = optionalKey(o, QStringLiteral("cks"));
    s.ckr = optionalKey(o, QStringLiteral("ckr"));
    s.ns = requireCount(o, QStringLiteral("ns"));
    s.nr = requireCount(o, QStringLiteral("nr"));
    s.pn = requireCount(o, QStringLiteral("pn"));
    const QJsonObject skipped = json::requireObject(o.value(QStringLiteral("skipped")), QStringLiteral("skipped"));
    for (auto it = skipped.begin(); it != skipped.end(); ++it) {
        if (!it->isString())
            throw FormatError(QStringLiteral("Skipped message key \"%1\": expected text").arg(it.key()));
        const QByteArray key = b64d(QStringView(it->toString()));
        if (key.size() != 32)
            throw FormatError(QStringLiteral("Skipped message key \"%1\": expected 32 bytes").arg(it.key()));
        s.skipped.insert(it.key(), key);
        s.skippedOrder.append(it.key());
    }
    s.dhs = X25519KeyPair::fromSeed(seed);
    secureWipe(seed);
    return s;
}

RatchetState RatchetState::fromJsonText(const QByteArray& text)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw FormatError(QStringLiteral("Invalid ratchet state JSON"));
    RatchetState state = fromJson(doc.object());
    if (state.skippedOrder.size() < 2)
        return state;
    // The object reader sorts the names; the order they were written in says which are oldest.
    QStringList written;
    try {
        simdjson::ondemand::parser parser;
        const simdjson::padded_string padded(text.constData(), size_t(text.size()));
        simdjson::ondemand::document document = parser.iterate(padded);
        for (auto field : document.get_object()["skipped"].get_object()) {
            const std::string_view name = field.unescaped_key();
            written.append(QString::fromUtf8(name.data(), qsizetype(name.size())));
        }
    } catch (const simdjson::simdjson_error&) {
        // The keys are already loaded and checked; a failure here only leaves them in name order.
        return state;
    }
    // The written order is taken only if it holds exactly the loaded names; a name written twice
    // makes the lists differ. Order matters for trimming: as text "K:10" sorts before "K:9", so
    // name order would drop the newer key first.
    QStringList sorted = written;
    sorted.sort();
    if (sorted == state.skippedOrder)
        state.skippedOrder = std::move(written);
    return state;
}

QByteArray RatchetHeader::toJson() const
{
    return JsonWriter().put(QStringLiteral("dh"), b64e(dh)).put(QStringLiteral("pn"), pn).put(QStringLiteral("n"), n).toJson();
}

RatchetHeader RatchetHeader::fromJson(const QJsonObject& o)
{
    RatchetHeader h;
    h.dh = requireKey(o, QStringLiteral("dh"));
    h.pn = requireCount(o, QStringLiteral("pn"));
    h.n = requireCount(o, QStringLiteral("n"));
    return h;
}

// --- Operations -------------------------------------------------------------------------------

RatchetState ratchetInitSender(const QByteArray& peerSignedPreKey, const QByteArray& sharedSecret)
{
    RatchetState s;
    s.dhs = X25519KeyPair::generate();
    s.dhsPub = s.dhs.publicKey();
    auto [rk, cks] = ratchetKdfRoot(sharedSecret, s.dhs.dh(peerSignedPreKey));
    s.rk = rk;
    s.cks = cks;
    // The signed pre-key serves as the peer's first ratchet key, so a reply under another key
    // turns the ratchet and creates ckr.
    s.dhr = peerSignedPreKey;
    return s;
}

RatchetState ratchetInitReceiver(const X25519KeyPair& ownSignedPreKey, const QByteArray& sharedSecret)
{
    if (ownSignedPreKey.isNull())
        throw ArgumentError(QStringLiteral("Empty signed pre-key pair"));
    RatchetState s;
    s.dhs = ownSignedPreKey;
    s.dhsPub = ownSignedPreKey.publicKey();
    // The shared secret is the root key as it stands, matching the input of the sender's first
    // root step. With dhr empty, the first message not opened by a skipped key turns the ratchet
    // and creates both chains; until then ratchetEncrypt() throws.
    s.rk = sharedSecret;
    return s;
}

EncryptedEnvelope ratchetEncrypt(RatchetState& state, const QByteArray& plaintext)
{
    if (!state.cks)
        throw CryptoError(QStringLiteral("Ratchet sending chain is not initialised"));
    auto [next, messageKey] = ratchetKdfChain(*state.cks);
    EncryptedEnvelope env;
    env.header = RatchetHeader{state.dhsPub, state.pn, state.ns};
    env.nonce = randomNonce();
    GcmSealed sealed = aesGcmEncrypt(messageKey, env.nonce, plaintext);
    secureWipe(messageKey);
    env.ciphertext = std::move(sealed.ciphertext);
    env.mac = std::move(sealed.tag);
    // Nothing above can fail once the message is sealed; only now does the state move on.
    state.cks = next;
    ++state.ns;
    return env;
}

QByteArray ratchetDecrypt(RatchetState& state, const EncryptedEnvelope& envelope)
{
    RatchetState s = state;
    const RatchetHeader& h = envelope.header;
    QByteArray messageKey;
    bool fromSkipped = false;
    // Most sessions hold no skipped keys: no name to build then.
    if (!s.skipped.isEmpty()) {
        const QString name = skippedName(h.dh, h.n);
        const auto it = s.skipped.constFind(name);
        if (it != s.skipped.cend()) {
            messageKey = it.value();
            // A skipped key opens one message. A repeat finds no name here, falls through to the
            // chain and fails.
            s.skipped.remove(name);
            s.skippedOrder.removeOne(name);
            fromSkipped = true;
        }
    }
    if (!fromSkipped) {
        if (!s.dhr || *s.dhr != h.dh) {
            // pn is the length of the peer's previous chain. Its remaining keys must be stored
            // before dhRatchet() replaces ckr and zeroes nr: with nr = 4 and pn = 6, keys 4 and 5
            // are kept for late messages.
            if (s.dhr)
                skipMessageKeys(s, h.pn);
            dhRatchet(s, h);
        }
        // A number below nr skips nothing; the key of nr is then tried, does not fit, and the tag
        // check throws.
        skipMessageKeys(s, h.n);
        if (!s.ckr)
            throw CryptoError(QStringLiteral("Ratchet receiving chain is not initialised"));
        auto [next, key] = ratchetKdfChain(*s.ckr);
        s.ckr = next;
        ++s.nr;
        messageKey = key;
    }
    QByteArray plaintext = aesGcmDecrypt(messageKey, envelope.nonce, envelope.ciphertext, envelope.mac);
    // Trimmed only after the tag has matched, so a message that fails to open cannot push out
    // stored keys. With 1003 held, the three oldest go.
    while (s.skipped.size() > kMaxSkippedKeysKept) {
        const QString oldest = s.skippedOrder.takeFirst();
        QByteArray dropped = s.skipped.take(oldest);
        secureWipe(dropped);
    }
    state = std::move(s);
    return plaintext;
}

QList<std::optional<QByteArray>> ratchetKeysAhead(const RatchetState& state, const QList<RatchetHeader>& headers,
                                                  qint64 reach)
{
    // Slots match the positions in `headers`, although the chains are walked in key order.
    QList<std::optional<QByteArray>> keys(headers.size());
    // The wanted numbers of each chain, so that each chain is walked once, upwards.
    QMap<QByteArray, QMap<qint64, qsizetype>> chains;
    QHash<QByteArray, qint64> highest;
    for (qsizetype i = 0; i < headers.size(); ++i) {
        const RatchetHeader& h = headers[i];
        // A number not above an earlier one of its chain: a repeat, or out of order (which the
        // order opens with a skipped key); either way left to the order.
        const auto seen = highest.constFind(h.dh);
        if (seen != highest.cend() && h.n <= *seen)
            continue;
        highest.insert(h.dh, h.n);
        if (!state.skipped.isEmpty()) {
            const auto it = state.skipped.constFind(skippedName(h.dh, h.n));
            if (it != state.skipped.cend()) {
                keys[i] = it.value();
                continue;
            }
        }
        chains[h.dh].insert(h.n, i);
    }
    qint64 steps = 0;
    for (auto chain = chains.cbegin(); chain != chains.cend(); ++chain) {
        QByteArray chainKey;
        qint64 at = 0;
        if (state.dhr && *state.dhr == chain.key()) {
            if (!state.ckr)
                continue;
            // Shares its buffer with state.ckr. secureWipe() overwrites only for a sole owner, so
            // the wipes below leave the state's key intact.
            chainKey = *state.ckr;
            at = state.nr;
        } else {
            if (chain.key().size() != 32 || steps >= reach)
                continue;
            try {
                QByteArray shared = state.dhs.dh(chain.key());
                // The first root step of dhRatchet(); the new root key is dropped because the
                // state does not turn.
                chainKey = ratchetKdfRoot(state.rk, shared).second;
                secureWipe(shared);
            } catch (const std::exception&) {
                continue;  // not a ratchet key: in order it fails as well
            }
        }
        for (auto wanted = chain->cbegin(); wanted != chain->cend(); ++wanted) {
            const qint64 n = wanted.key();
            if (n < at)
                continue;  // opened before, or a replay: in order it fails
            // `steps` counts over all chains. With reach = 5, steps = 2 and at = 7, number 10
            // still fits and 11 does not; higher numbers of this chain cannot fit either, but
            // another chain may.
            if (n - at > reach - steps)
                break;
            // Numbers passed over need only the next chain key: one HMAC per step instead of the
            // two in ratchetKdfChain().
            while (at < n) {
                QByteArray next = hmacSha256(chainKey, kNextChainKey);
                secureWipe(chainKey);
                chainKey = std::move(next);
                ++at;
                ++steps;
            }
            // The chain key stays at n, so the next number goes on from here: starting at 3,
            // numbers 3 and 5 take zero and two steps.
            keys[wanted.value()] = ratchetKdfChain(chainKey).second;
        }
        secureWipe(chainKey);
    }
    return keys;
}

}  // namespace qel
