#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

namespace qel {

// The server the client talks to: host and port. Plain HTTP/WS is used only for the host
// "localhost", an IPv4 loopback address or an IPv4 address in 192.168.0.0/16, each parsed as
// such; every other host is reached over TLS.
class ServerEndpoint {
public:
    using Query = QList<QPair<QString, QString>>;

    explicit ServerEndpoint(QString address) : _address(std::move(address)) {}
    // The build setting, overridden by the environment variable QEL_SERVER_ADDRESS.
    static ServerEndpoint fromEnvironment();

    const QString& address() const { return _address; }
    bool isSecure() const;
    // The address of `path` with the query values form-encoded.
    QUrl http(const QString& path, const Query& query = {}) const;
    // The socket address with the token as its one query value.
    QUrl ws(const QString& token) const;

    // A server or peer identifier as one path segment: percent-encoded; "", "." and ".." refused
    // (ApiError invalidId).
    static QString pathSegment(const QString& id);
    // HTML-form encoding of a query value: UTF-8 percent-escapes, a space as "+".
    static QByteArray formEncode(const QString& value);

private:
    QString _address;
};

}  // namespace qel
