#pragma once

#include "theme/app_theme.h"
#include "widgets/qel_elided_label.h"

#include <QLabel>
#include <QWidget>

#include <functional>

class QLabel;
class QHBoxLayout;
class QVBoxLayout;

namespace qel {

class QelCard;

// One row of a settings card: the icon in a small square tile, the title, the subtitle on one
// line cut with an ellipsis, and at the end the trailing control or a chevron. The whole row is
// the tap area when it has an action.
class SettingsRow : public QWidget {
    Q_OBJECT
public:
    SettingsRow(const QString& icon, const QString& title, const QString& subtitle, std::function<void()> onTap = {},
                QWidget* trailing = nullptr, QRgb iconColour = palette::lilac);

    QString title() const { return _titleText; }
    QString subtitle() const { return _subtitle->fullText(); }
    void setSubtitle(const QString& subtitle);
    QWidget* trailing() const { return _trailing; }
    bool hasAction() const { return bool(_onTap); }
    // What a tap does (nothing without an action).
    void tap();

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    QString _titleText;
    ElidedLabel* _subtitle;
    QWidget* _trailing;
    std::function<void()> _onTap;
    bool _hovered = false;
};

// A section caption, small and upper-case, with an optional label at the other end.
QWidget* makeSectionHeader(const QString& title, const QString& rightLabel = {}, QLabel** rightOut = nullptr);

// The card that holds a section's rows, one above the other, with thin dividers between them.
class SettingsCard : public QWidget {
    Q_OBJECT
public:
    explicit SettingsCard(QWidget* parent = nullptr);
    void addRow(QWidget* row);

private:
    QelCard* _card;
    QVBoxLayout* _rows;
    int _count = 0;
};

}  // namespace qel
