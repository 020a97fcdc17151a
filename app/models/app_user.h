#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace qel {

// A user as the server describes it.
struct AppUser {
    // Every member has an initializer, so designated initializers may leave any of them out.
    QString id;
    std::optional<QString> displayName{};
    std::optional<QString> username{};  // without "@"
    std::optional<QString> bio{};
    bool isAdmin = false;
    bool isBanned = false;
    std::optional<QString> badge{};  // "dev", "star", "verified" or "admin"
    bool isOnline = false;

    static AppUser fromJson(const QJsonObject& json);  // throws FormatError
    QByteArray toJson() const;                         // all eight keys, absent values as null

    // The display name when present (also when empty), else "@username", else "Без имени".
    QString label() const;
    bool isSavedMessages() const { return username == QStringLiteral("saved"); }
    static AppUser savedMessages(const QString& ownId);

    bool operator==(const AppUser&) const = default;
};

}  // namespace qel
