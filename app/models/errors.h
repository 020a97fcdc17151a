#pragma once

#include <QString>
#include <stdexcept>
#include <string>

namespace qel {

// Raised when outside data (JSON, Base64, a stored value) does not have the expected shape.
class FormatError : public std::runtime_error {
public:
    explicit FormatError(const QString& message) : std::runtime_error(message.toStdString()), _message(message) {}
    QString message() const { return _message; }

private:
    QString _message;
};

// Raised when a direct message is longer than can be sent (json::kMaxMessageTextChars).
class MessageTooLong : public std::runtime_error {
public:
    explicit MessageTooLong(qsizetype chars)
        : std::runtime_error("Message too long: " + std::to_string(chars) + " characters"), _chars(chars)
    {
    }
    qsizetype chars() const { return _chars; }

private:
    qsizetype _chars;
};

}  // namespace qel
