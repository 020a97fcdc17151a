#pragma once

// Pieces the list screens share: a centred message in place of a list and the painting of the
// rows their delegates draw.

#include "screens/common/dialog_panel.h"
#include "screens/common/error_texts.h"
#include "theme/app_theme.h"

#include <QLinearGradient>
#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>

class QHBoxLayout;
class QLabel;
class QListView;
class QPainter;
class QVBoxLayout;

namespace qel {

class QelButton;
class QelModal;

// A centred column in place of a list: an icon in a soft circle, a title, a text and an
// optional button. Every text is plain.
class CenteredNotice : public QWidget {
    Q_OBJECT
public:
    CenteredNotice(QString icon, QString title, QString text, QWidget* parent = nullptr);
    void setContent(const QString& icon, const QString& title, const QString& text);
    void setTextColour(QRgb colour);
    // A button under the text; none when `label` is empty.
    void setAction(const QString& label, const QString& icon, qreal width, std::function<void()> onPressed);

    QString title() const;
    QString text() const;
    QelButton* button() const { return _button; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString _icon;
    QWidget* _iconArea;
    QLabel* _title;
    QLabel* _text;
    QelButton* _button = nullptr;
};

// One entry of an action sheet: an icon, a text and what it does.
struct SheetEntry {
    QString icon;
    QString text;
    std::function<void()> action;
    QString objectName = {};
    IconStyle iconStyle = IconStyle::rounded;
};
// A modal list of entries; an entry closes the sheet first, then acts.
QelModal* openActionSheet(QWidget* context, const QString& title, const QList<SheetEntry>& entries);

// The accent's diagonal gradient over `rect`, from violet to `to`.
QLinearGradient accentGradient(const QRectF& rect, QRgb to = palette::violetDeep);

// A pill button drawn inside a painted row (primary gradient or secondary tint).
void paintPillButton(QPainter& p, const QRectF& rect, const QString& label, const QString& icon, bool secondary);

// A list view as the list screens use it: painted rows on the screen's own background, no
// selection, hover for the delegate, smooth scrolling.
void setUpListView(QListView* view);

// Text for one line of a painted row: elided at `width`, line breaks shown as blanks.
QString oneLine(const QString& text, const QFont& font, qreal width);

// The presence rule of every list: while the socket is up only the live set counts; while it is
// down the record's own flag counts as well.
bool shownOnline(bool liveOnline, bool recordOnline, bool connected);

}  // namespace qel
