#pragma once

#include <QString>

namespace qel {

// The app-lock PIN and the second password are kept only as a salted hash, in a text that names
// its scheme and parameters so that a later work factor can read the old values:
//   "pbkdf2-sha256$<iterations>$<salt, Base64>$<hash, Base64>"
// PBKDF2 with HMAC-SHA-256 over the UTF-8 bytes of the value exactly as typed.
inline constexpr int kSecretHashIterations = 600'000;
inline constexpr int kSecretSaltBytes = 16;
inline constexpr int kSecretHashBytes = 32;

// Blocking (about a quarter of a second at the default work factor): run it off the event loop.
// A fresh random salt every time.
QString hashSecret(const QString& secret, int iterations = kSecretHashIterations);

// Whether `secret` is the value `stored` was made from; false for a text of another form. Blocking.
bool secretMatchesHash(const QString& stored, const QString& secret);

// Whether `stored` is a hash of the form above (one that some value can match).
bool isSecretHash(const QString& stored);

}  // namespace qel
