#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

namespace qel {

// A binary message link to the native host, named channels in both directions. The embedding
// provides one when the application runs inside a host; without a host there is none.
class HostLink {
public:
    using Reply = std::function<void(const QByteArray& answer)>;
    using Handler = std::function<void(const QByteArray& message, Reply reply)>;

    virtual ~HostLink() = default;

    // Sends one message; `reply` is called once, with the answer, or with an empty array when
    // nothing on the host side handles the channel.
    virtual void send(const QString& channel, const QByteArray& message, Reply reply) = 0;
    // Installs (or, with an empty handler, removes) the handler of messages from the host.
    virtual void setHandler(const QString& channel, Handler handler) = 0;
};

}  // namespace qel
