#pragma once

#include "theme/app_theme.h"

#include <QTextDocument>
#include <QWidget>

#include <optional>

namespace qel {

// Every text here is drawn as plain text: user and server text never becomes markup.

// A small upper-case label: Manrope 700, wide letter spacing.
class QelEyebrow : public QWidget {
    Q_OBJECT
public:
    QelEyebrow(QString text, QColor colour = color(palette::lilac), qreal fontSize = 10.5, QWidget* parent = nullptr);
    QString displayedText() const { return _text.toUpper(); }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString _text;
    QColor _colour;
    qreal _fontSize;
};

// A two-part serif heading: the lead words, then the accent words in italic lilac.
class QelEditorialTitle : public QWidget {
    Q_OBJECT
public:
    QelEditorialTitle(QString leadText, QString accentText, qreal fontSize = 34,
                      Qt::Alignment textAlign = Qt::AlignLeft, QWidget* parent = nullptr);
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QString plainText() const { return _doc.toPlainText(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    mutable QTextDocument _doc;
};

// A tinted pill with an optional glowing dot and icon before its label.
class QelBadgePill : public QWidget {
    Q_OBJECT
public:
    QelBadgePill(QString label, QColor colour, QString icon = {}, bool showDot = false, QWidget* parent = nullptr);
    void setLabel(const QString& label);
    void setColour(const QColor& c);
    QString label() const { return _label; }
    QColor colour() const { return _colour; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString _label;
    QColor _colour;
    QString _icon;
    bool _showDot;
};

// The badge after a user's name: "dev", "star", "verified" or "admin" (any case); nothing else.
class QelUserBadge : public QWidget {
    Q_OBJECT
public:
    explicit QelUserBadge(std::optional<QString> badge, qreal size = 14, QWidget* parent = nullptr);
    enum class Kind { none, dev, star, verified, admin };
    static Kind kindOf(const std::optional<QString>& badge);
    static QString tooltipFor(Kind kind);
    Kind kind() const { return _kind; }
    // For lists that paint their rows: the badge's size and picture (4 of space on its left).
    static QSize sizeFor(Kind kind, qreal size);
    static void paintBadge(QPainter& p, const QRectF& rect, Kind kind, qreal size);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Kind _kind;
    qreal _size;
};

}  // namespace qel
