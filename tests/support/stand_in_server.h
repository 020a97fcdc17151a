// A stand-in for the server on 127.0.0.1 that answers each path with a body the test gives it,
// of any size and shape (lists of 200,000 entries, duplicates, ...), over keep-alive HTTP/1.1
// as the real one. Header-only, for the tests and the benchmarks.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

// Each connection has its own entry in `_buffers`, where bytes gather until `serve` can cut off a
// whole request, count it and answer it from `_bodies` and `_statuses`. Everything runs from
// socket signals, so the thread that owns the server must run an event loop for answers to go out.
class StandInServer : public QTcpServer {
public:
    StandInServer()
    {
        // Port 0 lets the system pick a free port, which `address` then reports.
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, &StandInServer::take);
    }

    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(serverPort()); }
    // The answer of GET/POST/... `path` (without its query), 200 unless said; other paths get a 404.
    void answer(const QString& path, QByteArray body, int status = 200)
    {
        // A second call for the same path replaces both body and status, from the next request on.
        _bodies.insert(path, std::move(body));
        _statuses.insert(path, status);
    }
    int requests(const QString& path) const { return _requests.value(path); }

private:
    void take()
    {
        // One signal may stand for several waiting connections, so the queue is emptied each time.
        while (QTcpSocket* s = nextPendingConnection()) {
            connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            // The buffer is dropped when the socket object goes, so that a later socket at the
            // same address cannot inherit old bytes.
            connect(s, &QObject::destroyed, this, [this, s] { _buffers.remove(s); });
            connect(s, &QTcpSocket::readyRead, s, [this, s] { serve(s); });
        }
    }

    void serve(QTcpSocket* s)
    {
        // TCP keeps no request boundaries: one read may bring half a request or several, so the
        // rest stays here between calls.
        QByteArray& buffer = _buffers[s];
        buffer += s->readAll();
        for (;;) {
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = buffer.left(end);
            qsizetype bodyLength = 0;
            for (const QByteArray& line : head.split('\n')) {
                // The name has 15 characters with its colon. From "Content-Length: 12\r" the
                // remainder is " 12\r", which trims to 12. Without this header the body length
                // stays 0.
                if (line.toLower().startsWith("content-length:"))
                    bodyLength = line.mid(15).trimmed().toLongLong();
            }
            // The 4 is the blank-line separator: a head of 40 bytes with a body of 12 needs 56
            // bytes before it is served.
            if (buffer.size() < end + 4 + bodyLength)
                return;
            // Exactly one request is removed, so the loop goes on with whatever followed it.
            buffer.remove(0, end + 4 + bodyLength);
            const QList<QByteArray> requestLine = head.left(head.indexOf('\r')).split(' ');
            QString path = requestLine.size() > 1 ? QString::fromUtf8(requestLine.at(1)) : QString();
            // "/users?q=a" becomes "/users", the form in which answers and counts are stored.
            path = path.left(path.indexOf(QLatin1Char('?')) < 0 ? path.size() : path.indexOf(QLatin1Char('?')));
            // Paths without an answer are counted too.
            ++_requests[path];
            const auto it = _bodies.constFind(path);
            const QByteArray status = it == _bodies.cend() ? QByteArray("404 Not Found") : QByteArray::number(_statuses.value(path)) + " OK";
            const QByteArray body = it == _bodies.cend() ? QByteArray("{\"error\":\"not found\"}") : *it;
            s->write("HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: "
                     + QByteArray::number(body.size()) + "\r\nConnection: keep-alive\r\n\r\n");
            s->write(body);
        }
    }

    QHash<QString, QByteArray> _bodies;
    QHash<QString, int> _statuses;
    QHash<QString, int> _requests;
    QHash<QTcpSocket*, QByteArray> _buffers;
};
