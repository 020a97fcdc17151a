/*
 * Draws and lays out the building blocks of the settings page: rows, section captions and the
 * cards that stack rows. A left click, Enter and Space all end in tap, which runs the action given
 * to the row at construction, while hover and focus feed the row's background painting. Without an
 * action a row still shows its texts and trailing control but does not react. Inner widgets are
 * made without a parent and get one when a layout takes them.
 */
#include "screens/settings/settings_rows.h"

#include "screens/auth/auth_form.h"
#include "widgets/paint_helpers.h"
#include "widgets/qel_card.h"
#include "widgets/qel_elided_label.h"
#include "widgets/text_label.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace qel {

namespace {

// The small square tile that carries a row's icon.
class RowIconTile : public QWidget {
public:
    RowIconTile(QString icon, QRgb colour) : _icon(std::move(icon)), _colour(colour) { setFixedSize(36, 36); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Half a pixel in from the edge, the 1-pixel border covers whole pixels: a width of 36
        // becomes 0.5 to 35.5.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(withAlpha(_colour, 50), 1));
        p.setBrush(withAlpha(_colour, 26));
        p.drawRoundedRect(box, 10, 10);
        paintIcon(p, box, _icon, IconStyle::rounded, 19, color(_colour));
    }

private:
    QString _icon;
    QRgb _colour;
};

// A hairline under a row, starting where the text starts.
class RowDivider : public QWidget {
public:
    RowDivider() { setFixedHeight(1); }

protected:
    // 62 is the row's left margin of 14, the tile's 36 and the spacing of 12; change one of those
    // and this has to follow.
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(62, 0, width() - 62, 1), color(palette::hairline)); }
};

class Chevron : public QWidget {
public:
    Chevron() { setFixedSize(20, 20); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        paintIcon(p, QRectF(rect()), QStringLiteral("chevron_right"), IconStyle::rounded, 20, color(palette::textDim));
    }
};

}  // namespace

SettingsRow::SettingsRow(const QString& icon, const QString& title, const QString& subtitle, std::function<void()> onTap,
                         QWidget* trailing, QRgb iconColour)
    : _titleText(title), _trailing(trailing), _onTap(std::move(onTap))
{
    setObjectName(QStringLiteral("SettingsRow"));
    setAttribute(Qt::WA_Hover);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 12, 10);
    row->setSpacing(12);
    row->addWidget(new RowIconTile(icon, iconColour), 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    // Both lines give way to the trailing control: a row fits its pane and long texts end in "…".
    auto* titleLabel = new ElidedLabel(makeText(title, 14, 600));
    titleLabel->setObjectName(QStringLiteral("RowTitle"));
    texts->addWidget(titleLabel);
    _subtitle = new ElidedLabel(makeText(subtitle, 12, 400, palette::textMuted));
    _subtitle->setObjectName(QStringLiteral("RowSubtitle"));
    texts->addWidget(_subtitle);
    row->addLayout(texts, 1);
    // With this fallback trailing() is non-null also for rows that were given no control of their
    // own.
    if (!_trailing)
        _trailing = new Chevron;
    row->addWidget(_trailing, 0, Qt::AlignVCenter);
    if (_onTap) {
        setCursor(Qt::PointingHandCursor);
        // Tab reaches the row but a click does not focus it, so clicking leaves no focus ring
        // behind.
        setFocusPolicy(Qt::TabFocus);
    }
}

void SettingsRow::keyPressEvent(QKeyEvent* e)
{
    const int k = e->key();
    // Auto-repeat is left out so that holding the key runs the action once. Other keys go to the
    // base class, which lets the parent have them.
    if ((k == Qt::Key_Return || k == Qt::Key_Enter || k == Qt::Key_Space) && _onTap && !e->isAutoRepeat()) {
        tap();
        return;
    }
    QWidget::keyPressEvent(e);
}

void SettingsRow::setSubtitle(const QString& subtitle)
{
    _subtitle->setFullText(subtitle);
}

void SettingsRow::tap()
{
    if (_onTap)
        _onTap();
}

void SettingsRow::paintEvent(QPaintEvent*)
{
    if (!_onTap || (!_hovered && !hasFocus()))
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF area = QRectF(rect()).adjusted(4, 2, -4, -2);
    // The fill goes first so that the ring lies on top when the row is both hovered and focused.
    if (_hovered) {
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(palette::violet, 14));
        p.drawRoundedRect(area, 12, 12);
    }
    if (hasFocus())
        paintInnerFocusRing(p, area, 12);
}

void SettingsRow::enterEvent(QEnterEvent*)
{
    _hovered = true;
    update();
}

void SettingsRow::leaveEvent(QEvent*)
{
    _hovered = false;
    update();
}

void SettingsRow::mouseReleaseEvent(QMouseEvent* e)
{
    // The action runs on release, so a press that is dragged off the row before letting go does
    // nothing.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
        tap();
}

QWidget* makeSectionHeader(const QString& title, const QString& rightLabel, QLabel** rightOut)
{
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("SectionHeader"));
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(6, 0, 6, 0);
    auto* caption = makeText(title.toUpper(), 11, 700, palette::textDim, FontFamily::manrope);
    caption->setObjectName(QStringLiteral("SectionTitle"));
    QFont f = caption->font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 1.3);
    caption->setFont(f);
    row->addWidget(caption);
    row->addStretch();
    auto* right = makeText(rightLabel, 11, 600, palette::lilac, FontFamily::manrope);
    right->setObjectName(QStringLiteral("SectionLabel"));
    row->addWidget(right);
    right->setVisible(!rightLabel.isEmpty());  // with its parent: shown alone it is a window
    // Handed out even when the label is empty and hidden, so the caller can fill and show it
    // later.
    if (rightOut)
        *rightOut = right;
    return w;
}

SettingsCard::SettingsCard(QWidget* parent) : QWidget(parent), _card(new QelCard)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _card->setRadius(18);
    _card->setPadding(QMargins(2, 4, 2, 4));
    auto* inner = new QWidget;
    inner->setAttribute(Qt::WA_TranslucentBackground);
    _rows = new QVBoxLayout(inner);
    _rows->setContentsMargins(0, 0, 0, 0);
    _rows->setSpacing(0);
    _card->setChild(inner);
    outer->addWidget(_card);
}

void SettingsCard::addRow(QWidget* row)
{
    // The divider goes in before a row, except the first, so three rows get two dividers and none
    // trails the last.
    if (_count++ > 0)
        _rows->addWidget(new RowDivider);
    _rows->addWidget(row);
}

}  // namespace qel
