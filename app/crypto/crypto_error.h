#pragma once

#include <QString>

#include <stdexcept>

namespace qel {

// Base of every failure raised by the encryption code. Callers tell the kinds apart by type:
// the chat screens show an authentication failure differently from anything else, and the
// session choice for a first message falls back only on authentication and state failures.
class CryptoError : public std::runtime_error {
public:
    explicit CryptoError(const QString& message) : std::runtime_error(message.toStdString()), _message(message) {}
    QString message() const { return _message; }

private:
    QString _message;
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
