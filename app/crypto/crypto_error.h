#pragma once

#include <QString>

#include <stdexcept>

namespace qel {

// What an encryption failure means for the user, where it means more than "it failed". The
// chat screens turn these into their texts; the protocol code only names them.
enum class CryptoFailure {
    general,
    noSession,       // a message of a session this device does not have
    badSignature,    // the peer's signed pre-key does not carry its identity's signature
    noUser,          // nobody is signed in
    selfFromOther,   // a note to oneself that came from another user
    sessionToSelf,   // a session message in the chat with oneself
    replayedPrekey,  // a first message whose session was already taken
    oldSelfNote,     // a note to oneself in the older form, which carries its own key
    ownTextMissing,  // one of our own messages whose text this device never kept
};

// Base of every failure raised by the encryption code. Callers tell the kinds apart by type:
// the chat screens show an authentication failure differently from anything else, and the
// session choice for a first message falls back only on authentication and state failures.
// `message()` describes the failure for the log, in English.
class CryptoError : public std::runtime_error {
public:
    explicit CryptoError(const QString& message, CryptoFailure failure = CryptoFailure::general)
        : std::runtime_error(message.toStdString()), _message(message), _failure(failure)
    {
    }
    CryptoError(CryptoFailure failure, const QString& message) : CryptoError(message, failure) {}
    QString message() const { return _message; }
    CryptoFailure failure() const { return _failure; }

private:
    QString _message;
    CryptoFailure _failure;
};

// A GCM tag that does not match: wrong key, or ciphertext, nonce or tag changed on the way.
class AuthenticationError : public CryptoError {
public:
    AuthenticationError() : CryptoError(QStringLiteral("wrong message authentication code")) {}
};

// A state that refuses the operation (too many skipped message keys, no signed-in user).
class StateError : public CryptoError {
public:
    using CryptoError::CryptoError;
};

// An argument of the wrong size or shape handed to an operation.
class ArgumentError : public CryptoError {
public:
    using CryptoError::CryptoError;
};

// The protected secret store or the preferences store could not be read or written.
class CryptoStoreError : public CryptoError {
public:
    using CryptoError::CryptoError;
};

}  // namespace qel
