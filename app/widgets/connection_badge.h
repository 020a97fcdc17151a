#pragma once

#include <QPointer>
#include <QWidget>

namespace qel {

class BoolNotifier;

// "Connected" in green while the socket is open, "Connecting..." in amber otherwise.
class ConnectionBadge : public QWidget {
    Q_OBJECT
public:
    // Follows `connected`; without one it shows the connecting state.
    explicit ConnectionBadge(BoolNotifier* connected = nullptr, QWidget* parent = nullptr);

    bool isShownConnected() const;
    QString text() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QPointer<BoolNotifier> _connected;
};

}  // namespace qel
