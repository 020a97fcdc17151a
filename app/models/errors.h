#pragma once

#include <QString>
#include <stdexcept>

namespace qel {

// Raised when outside data (JSON, Base64, a stored value) does not have the expected shape.
class FormatError : public std::runtime_error {
public:
    explicit FormatError(const QString& message) : std::runtime_error(message.toStdString()), _message(message) {}
    QString message() const { return _message; }

private:
    QString _message;
};

}  // namespace qel
