#pragma once

#include "theme/app_theme.h"

#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>

namespace qel {

// The widget that dialogs and snack bars shown for `context` are placed in: the overlay layer of
// the window's shell when there is one, else the top-level window of `context`.
QWidget* overlayHostFor(QWidget* context);
// Where snack bars and other floating pieces that must not block the pages go: beside the overlay
// layer (a child inside it makes the layer take the pointer), else the window of `context`.
QWidget* floatingHostFor(QWidget* context);

// A modal layer over the host: a dimmed scrim with `panel` centred on it (or along the bottom
// edge when the panel's "qelBottomSheet" property is true). A press on the scrim
// (outside the panel) closes it, as does close(). Deletes itself once closed. Tab and Shift+Tab
// go round the panel's own stops: the keyboard never lands on what the scrim covers.
class QelModal : public QWidget {
    Q_OBJECT
public:
    static QelModal* open(QWidget* context, QWidget* panel);

    QWidget* panel() const { return _panel; }
    bool isClosed() const { return _closed; }
    // A modal that is not dismissible stays through presses on the scrim and Escape; only
    // dismiss() closes it.
    void setDismissible(bool dismissible) { _dismissible = dismissible; }
    bool isDismissible() const { return _dismissible; }
    // Ends when the modal has closed (at once when it already has).
    static QCoro::Task<> untilClosed(QPointer<QelModal> modal);

public Q_SLOTS:
    void dismiss();

Q_SIGNALS:
    void closed();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    QelModal(QWidget* host, QWidget* panel);
    void place();
    QWidget* _panel;
    // What had the keyboard before the modal took it.
    QPointer<QWidget> _before;
    bool _closed = false;
    bool _dismissible = true;
};

// A short message along the bottom of the host that goes away by itself. A newer one takes the
// place of the one still shown, except of a notice: that one is said once and stays its time,
// the newer bars showing one row above it meanwhile.
class QelSnackBar : public QWidget {
    Q_OBJECT
public:
    static constexpr QRgb kThemeBackground = palette::overlaySurface;
    // The grey of the information bars that ask for it.
    static constexpr QRgb kGrey = 0xFF38393F;
    static QelSnackBar* show(QWidget* context, const QString& text, int durationMs = 4000,
                             QRgb background = kThemeBackground);
    // A newer notice takes the place of an older one, as of every bar.
    static QelSnackBar* showNotice(QWidget* context, const QString& text, int durationMs, QRgb background);
    ~QelSnackBar() override;
    QString text() const { return _text; }
    bool isNotice() const { return _notice; }
    QColor background() const { return _background; }
    int durationMs() const { return _duration; }

    // A leading Material icon in `colour`.
    void setIcon(const QString& name, const QColor& colour);
    void setRadius(qreal radius);
    // A click on the bar runs `onTap` and closes it; without one the bar lets the pointer through.
    void setOnTap(std::function<void()> onTap);
    QString icon() const { return _icon; }

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static QelSnackBar* showOn(QWidget* context, const QString& text, int durationMs, QRgb background, bool notice);
    QelSnackBar(QWidget* host, QString text, int durationMs, QColor background, bool notice);
    void place();
    // Where the text starts, after the padding and the icon.
    int textLeft() const;
    QString _text;
    QColor _background;
    int _duration;
    QString _icon;
    QColor _iconColour;
    qreal _radius = 14;
    std::function<void()> _onTap;
    bool _notice;
};

}  // namespace qel
