// A bare WebSocket endpoint over QTcpServer for what the real test server never does: push
// malformed, binary, oversized or fragmented frames, several frames in one write, refuse the
// upgrade or never answer it, or fall silent. Just enough of the protocol for our client.
#pragma once

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

#include <memory>
#include <vector>

class RawWsServer {
public:
    struct Connection {
        QTcpSocket* socket = nullptr;
        QByteArray buffer;
        QByteArray requestTarget;  // path and query of the upgrade request
        bool websocket = false;    // asked for a WebSocket, not a plain HTTP request
        bool upgraded = false;
        bool closeReceived = false;
        bool gone = false;  // the client closed the TCP connection
        bool answered = false;  // a held HTTP request was answered
        bool reading = true;    // false: nothing more is read, so the client's writes back up
        QStringList texts;  // text frames received, in order
        int pings = 0;      // pings received
    };

    // Set before the client connects: a full HTTP answer that refuses the upgrade.
    QByteArray refusal;
    // False: upgrade requests are read and never answered.
    bool answerUpgrade = true;
    // False: pings get no pong (a connection gone silent).
    bool answerPings = true;
    // True: plain HTTP requests are held until answerHttp() answers them.
    bool holdHttp = false;
    std::vector<std::unique_ptr<Connection>> connections;
    QList<qint64> attemptTimes;  // ms on `clock` of each TCP connection

    RawWsServer()
    {
        clock.start();
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
                attemptTimes.append(clock.elapsed());
                auto c = std::make_unique<Connection>();
                c->socket = s;
                Connection* conn = c.get();
                connections.push_back(std::move(c));
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, conn] { onData(*conn); });
                QObject::connect(s, &QTcpSocket::disconnected, s, [conn] { conn->gone = true; });
            }
        });
    }

    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(server.serverPort()); }

    int openCount() const
    {
        int n = 0;
        for (const auto& c : connections)
            n += (c->upgraded && !c->gone) ? 1 : 0;
        return n;
    }

    // The newest connection that asked for a WebSocket, or -1. Requests of the client's HTTP
    // side come to the same port and may arrive before or after it.
    int lastSocket() const
    {
        for (int i = int(connections.size()) - 1; i >= 0; --i) {
            if (connections[size_t(i)]->websocket)
                return i;
        }
        return -1;
    }

    void push(int index, const QByteArray& payload, bool binary = false)
    {
        connections.at(size_t(index))->socket->write(frameBytes(payload, binary));
    }

    // Several text frames in one write, so the client reads them in one go.
    void pushTogether(int index, const QList<QByteArray>& payloads)
    {
        QByteArray all;
        for (const QByteArray& p : payloads)
            all += frameBytes(p, false);
        connections.at(size_t(index))->socket->write(all);
    }

    // One text message cut into `pieces` frames (a first frame and continuations).
    void pushFragmented(int index, const QByteArray& payload, int pieces)
    {
        QByteArray all;
        const qsizetype step = (payload.size() + pieces - 1) / pieces;
        for (int i = 0; i < pieces; ++i) {
            const QByteArray part = payload.mid(i * step, step);
            all.append(char((i == pieces - 1 ? 0x80 : 0x00) | (i == 0 ? 0x1 : 0x0)));
            appendLength(all, part.size());
            all.append(part);
        }
        connections.at(size_t(index))->socket->write(all);
    }

    // The first plain HTTP request whose path begins with `path`, or -1.
    int httpRequest(const QByteArray& path) const
    {
        for (size_t i = 0; i < connections.size(); ++i)
            if (!connections[i]->websocket && connections[i]->requestTarget.startsWith(path))
                return int(i);
        return -1;
    }

    void answerHttp(int index, const QByteArray& body, int status = 200)
    {
        connections.at(size_t(index))->answered = true;
        QTcpSocket* s = connections.at(size_t(index))->socket;
        s->write("HTTP/1.1 " + QByteArray::number(status) + " Answer\r\nContent-Type: application/json\r\nContent-Length: "
                 + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        s->disconnectFromHost();
    }

    // Every held request not answered yet gets `body`.
    void answerHeldHttp(const QByteArray& body)
    {
        for (size_t i = 0; i < connections.size(); ++i)
            if (!connections[i]->websocket && !connections[i]->requestTarget.isEmpty() && !connections[i]->answered)
                answerHttp(int(i), body);
    }

    // Reads nothing more from the client: once the buffers between fill up, its writes wait.
    void stopReading(int index)
    {
        Connection& c = *connections.at(size_t(index));
        c.reading = false;
        c.socket->setReadBufferSize(1);
        c.socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    }

    // A close frame with the normal closure code.
    void pushClose(int index) { connections.at(size_t(index))->socket->write(QByteArray("\x88\x02\x03\xe8", 4)); }

    // Ends the TCP connection without a close frame.
    void dropTcp(int index) { connections.at(size_t(index))->socket->abort(); }

    QElapsedTimer clock;

private:
    static QByteArray frameBytes(const QByteArray& payload, bool binary)
    {
        QByteArray frame;
        frame.append(char(binary ? 0x82 : 0x81));
        appendLength(frame, payload.size());
        frame.append(payload);
        return frame;
    }

    static void appendLength(QByteArray& frame, qsizetype n)
    {
        if (n < 126) {
            frame.append(char(n));
        } else if (n < 65536) {
            frame.append(char(126));
            frame.append(char((n >> 8) & 0xff));
            frame.append(char(n & 0xff));
        } else {
            frame.append(char(127));
            for (int shift = 56; shift >= 0; shift -= 8)
                frame.append(char((quint64(n) >> shift) & 0xff));
        }
    }

    void onData(Connection& c)
    {
        if (!c.reading)
            return;
        c.buffer += c.socket->readAll();
        if (!c.upgraded) {
            const qsizetype end = c.buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = c.buffer.left(end);
            c.buffer.remove(0, end + 4);
            const QList<QByteArray> lines = head.split('\n');
            c.requestTarget = lines.value(0).split(' ').value(1);
            QByteArray key;
            for (const QByteArray& line : lines) {
                const qsizetype colon = line.indexOf(':');
                if (colon > 0 && line.left(colon).trimmed().toLower() == "sec-websocket-key")
                    key = line.mid(colon + 1).trimmed();
            }
            c.websocket = !key.isEmpty();
            if (!c.websocket && holdHttp)
                return;
            if (!answerUpgrade)
                return;
            if (!refusal.isEmpty()) {
                c.socket->write(refusal);
                c.socket->disconnectFromHost();
                return;
            }
            const QByteArray accept =
                QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
                    .toBase64();
            c.socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: "
                            + accept + "\r\n\r\n");
            c.upgraded = true;
        }
        readFrames(c);
    }

    void readFrames(Connection& c)
    {
        for (;;) {
            const QByteArray& b = c.buffer;
            if (b.size() < 2)
                return;
            const int opcode = quint8(b[0]) & 0x0f;
            const bool masked = quint8(b[1]) & 0x80;
            qint64 length = quint8(b[1]) & 0x7f;
            qsizetype pos = 2;
            if (length == 126) {
                if (b.size() < 4)
                    return;
                length = qFromBigEndian<quint16>(b.constData() + 2);
                pos = 4;
            } else if (length == 127) {
                if (b.size() < 10)
                    return;
                length = qint64(qFromBigEndian<quint64>(b.constData() + 2));
                pos = 10;
            }
            QByteArray mask;
            if (masked) {
                if (b.size() < pos + 4)
                    return;
                mask = b.mid(pos, 4);
                pos += 4;
            }
            if (b.size() < pos + length)
                return;
            QByteArray payload = b.mid(pos, length);
            for (qsizetype i = 0; masked && i < payload.size(); ++i)
                payload[i] = char(payload[i] ^ mask[i % 4]);
            c.buffer.remove(0, pos + length);
            if (opcode == 0x1) {
                c.texts.append(QString::fromUtf8(payload));
            } else if (opcode == 0x8) {
                c.closeReceived = true;
                c.socket->write(QByteArray("\x88\x00", 2));
                c.socket->disconnectFromHost();
            } else if (opcode == 0x9) {
                ++c.pings;
                if (answerPings) {
                    QByteArray pong;
                    pong.append(char(0x8a));
                    appendLength(pong, payload.size());
                    c.socket->write(pong + payload);
                }
            }
        }
    }

    QTcpServer server;
};
