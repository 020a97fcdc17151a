#pragma once

#include <QWidget>

class QPainter;

namespace qel {

// A round avatar with the initials of a name on one of four gradients, and an optional
// presence dot.
class QelAvatar : public QWidget {
    Q_OBJECT
public:
    explicit QelAvatar(QString name = {}, qreal size = 40, bool isOnline = false, bool showStatus = false,
                       QWidget* parent = nullptr);

    void setName(const QString& name);
    void setOnline(bool online);
    QString name() const { return _name; }

    static QString initialsFor(const QString& name);
    // The same name gives the same gradient in every run (no per-process hash seed).
    static int gradientIndex(const QString& name);
    static qreal dotDiameter(qreal size);
    // The same picture for lists that paint their rows, its shadow included (it reaches past the
    // avatar's box: offset 3 down, blur 10).
    static void paintAvatar(QPainter& p, const QPointF& topLeft, qreal size, const QString& name, bool isOnline,
                            bool showStatus);
    static void paintShadow(QPainter& p, const QPointF& topLeft, qreal size);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    static void paintFace(QPainter& p, const QPointF& topLeft, qreal size, const QString& name, bool isOnline,
                          bool showStatus);
    QString _name;
    qreal _size;
    bool _isOnline;
    bool _showStatus;
};

}  // namespace qel
