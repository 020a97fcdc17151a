#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QWidget;

namespace qel {

// Files dragged over a screen: a dark layer with a card over the whole screen while they are
// over it, and the local files' paths once dropped, in their order. The screen decides what a
// drop sends.
class FileDrop : public QObject {
    Q_OBJECT
public:
    // The card shows an upload icon, `title` and, when given, `line`.
    FileDrop(QWidget* screen, QString title, QString line = {});

    bool isDragging() const { return _dragging; }

Q_SIGNALS:
    void dropped(const QStringList& paths);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setDragging(bool dragging);

    QWidget* _screen;
    QString _title;
    QString _line;
    QWidget* _overlay = nullptr;  // made when first needed
    bool _dragging = false;
};

}  // namespace qel
