/*
 * Builds the message composer: a stack with one row for typing and one for recording, and a reply
 * bar above it that is made when first needed. It sends and records nothing itself: clicks and the
 * field's submit leave as signals, and the owner answers through setters such as setRecording,
 * setUploading and hideReply. The look given at construction sets the texts, the camera button and
 * whether send and microphone share one place. Controls of the two rows are placed to match, so
 * that switching rows does not put a different action under the pointer.
 */
#include "screens/chat/chat_composer.h"

#include "base/words.h"
#include "theme/app_theme.h"
#include "widgets/key_stops.h"
#include "widgets/paint_helpers.h"
#include "widgets/qel_elided_label.h"
#include "widgets/qel_icon_box.h"
#include "widgets/text_label.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QStackedWidget>
#include <QTimer>


namespace qel {

using namespace palette;

// --- gradient button -----------------------------------------------------------------------------

GradientButton::GradientButton(QString icon, qreal size, QString tooltip, QWidget* parent)
    : QWidget(parent), _icon(std::move(icon)), _size(size)
{
    setFixedSize(int(size), int(size));
    setToolTip(tooltip);
    // Tab reaches it; a click still leaves the caret in the field.
    makeKeyStop(this, size / 2, [this] { Q_EMIT clicked(); });
    setCursor(Qt::PointingHandCursor);
}

QSize GradientButton::sizeHint() const
{
    return QSize(int(_size), int(_size));
}

void GradientButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, width(), height());
    g.setColorAt(0, color(violet));
    g.setColorAt(1, color(violetDeep));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    // Corner and icon scale with the side: a 40 pixel button gets a radius of 12.8 and an icon of
    // 19.2.
    p.drawRoundedRect(QRectF(rect()), _size * 0.32, _size * 0.32);
    paintIcon(p, QRectF(rect()), _icon, IconStyle::rounded, _size * 0.48, Qt::white);
}

void GradientButton::mouseReleaseEvent(QMouseEvent* event)
{
    // A release outside the button does not count, so dragging off it before letting go calls the
    // click off.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Q_EMIT clicked();
}

// --- composer ------------------------------------------------------------------------------------

namespace {

// The buttons of the composer row and the room between them.
constexpr int kComposerButton = 40;
constexpr int kComposerSpacing = 8;
// Two pixels smaller than the other buttons; the spacing at the end of the recording row makes up
// for it.
constexpr int kRecordSendButton = 38;

}  // namespace

// Starts from a default look and replaces what differs. Channel and group share everything here
// but the placeholder.
ComposerLook ComposerLook::channel(bool isChannel)
{
    ComposerLook look;
    look.placeholder = isChannel ? QStringLiteral("Написать в канал... (Enter — отправить, Shift+Enter — перенос)")
                                 : QStringLiteral("Сообщение в группу... (Enter — отправить, Shift+Enter — перенос)");
    look.attachTooltip = QStringLiteral("Прикрепить фото, видео или файл");
    look.camera = false;
    look.sendOrMic = true;
    look.sendTooltip.clear();
    // An empty prefix leaves the bare time in the label, which the constructor then sets larger
    // and bolder.
    look.recordPrefix.clear();
    look.recordLine = QStringLiteral("Идет запись голосового сообщения...");
    look.recordSendTooltip = QStringLiteral("Отправить запись");
    return look;
}

ChatComposer::ChatComposer(ComposerLook look, QWidget* parent) : QWidget(parent), _look(std::move(look))
{
    setObjectName(QStringLiteral("chatComposer"));
    // The outer layout has no margins, so the reply bar can reach both edges; the margins belong
    // to the inner widget around the rows. showReply casts this layout back to QVBoxLayout, so its
    // type must stay.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* inner = new QWidget;
    auto* innerLayout = new QVBoxLayout(inner);
    innerLayout->setContentsMargins(14, 10, 14, 12);
    // The order of adding matters: setRecording picks page 0 for typing and page 1 for recording.
    _rows = new QStackedWidget;
    innerLayout->addWidget(_rows);
    outer->addWidget(inner);

    auto* compose = new QWidget;
    auto* row = new QHBoxLayout(compose);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(kComposerSpacing);
    _attach = new QelIconBox(QStringLiteral("attach_file"), [this] { Q_EMIT attachRequested(); });
    _attach->setTooltipText(_look.attachTooltip);
    _field = new ComposerField(color(fieldFill), 14);
    _field->setObjectName(QStringLiteral("composerField"));
    _field->setHint(_look.placeholder);
    _camera = new QelIconBox(QStringLiteral("photo_camera"), [this] { Q_EMIT cameraRequested(); });
    _camera->setTooltipText(QStringLiteral("Отправить фото"));
    _mic = new QelIconBox(QStringLiteral("mic"), [this] { Q_EMIT micRequested(); });
    _mic->setTooltipText(QStringLiteral("Голосовое сообщение"));
    _send = new GradientButton(QStringLiteral("send"), kComposerButton, _look.sendTooltip);
    connect(_send, &GradientButton::clicked, this, [this] { Q_EMIT sendRequested(); });
    connect(_field, &ComposerField::submitted, this, [this] { Q_EMIT sendRequested(); });
    // Where both buttons stay in view, typing has nothing to switch, so the signal is not
    // connected.
    if (_look.sendOrMic)
        connect(_field, &QPlainTextEdit::textChanged, this, &ChatComposer::syncTrailing);
    for (QelIconBox* b : {_attach, _camera, _mic})
        b->setBoxSize(kComposerButton);
    // Aligned to the bottom, the buttons stay level with the lower edge of a field that is taller
    // than they are.
    row->addWidget(_attach, 0, Qt::AlignBottom);
    row->addWidget(_field, 1, Qt::AlignBottom);
    row->addWidget(_camera, 0, Qt::AlignBottom);
    row->addWidget(_mic, 0, Qt::AlignBottom);
    row->addWidget(_send, 0, Qt::AlignBottom);
    // Only once it has a parent: a widget without one that is shown becomes a window of its own.
    _camera->setVisible(_look.camera);
    _rows->addWidget(compose);

    auto* recording = new QWidget;
    auto* rec = new QHBoxLayout(recording);
    rec->setContentsMargins(0, 0, 0, 0);
    rec->setSpacing(10);
    auto* dot = new QWidget;
    dot->setFixedSize(18, 18);
    // This widget just keeps 18 by 18 pixels free in the row. paintEvent finds it by this name and
    // draws the dot there, so the two strings must stay the same.
    dot->setObjectName(QStringLiteral("recordDot"));
    _recordLabel = new QLabel;
    _recordLabel->setTextFormat(Qt::PlainText);
    const bool bare = _look.recordPrefix.isEmpty();
    _recordLabel->setFont(themeFont(FontFamily::jetBrainsMono, bare ? 14 : 13.5, bare ? 700 : 600));
    _recordLabel->setStyleSheet(QStringLiteral("color:%1").arg(color(error).name()));
    _cancelRecording = new QelIconBox(QStringLiteral("delete"), [this] { Q_EMIT recordingCancelled(); });
    _cancelRecording->setTooltipText(QStringLiteral("Отмена"));
    _cancelRecording->setColor(color(error));
    _sendRecording = new GradientButton(QStringLiteral("send"), kRecordSendButton, _look.recordSendTooltip);
    connect(_sendRecording, &GradientButton::clicked, this, [this] { Q_EMIT recordingSendRequested(); });
    // Discarding sits at the far left, where the attach button was, and the send button where the
    // microphone was, in every screen: a second click on the microphone's spot stops and sends, it
    // never discards.
    _cancelRecording->setBoxSize(kComposerButton);
    rec->addWidget(_cancelRecording);
    rec->addWidget(dot);
    rec->addWidget(_recordLabel);
    // Either the stretch or the text line takes up the spare width, which pushes the send button
    // to the right.
    if (_look.recordLine.isEmpty()) {
        rec->addStretch();
    } else {
        QLabel* line = makeText(_look.recordLine, themeFont(FontFamily::dmSans, 13), color(textMuted));
        // Ignored drops the label's own width from the row's minimum, so a long text cannot keep
        // the window from getting narrower.
        line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        rec->addWidget(line, 1);
    }
    rec->addWidget(_sendRecording);
    // Right of the microphone: the direct chat's send button, nothing where one control takes
    // turns with the microphone.
    const int rightOfMic = _look.sendOrMic ? 0 : kComposerSpacing + kComposerButton;
    // Lines up the centres of this button and the microphone. With a separate send button the
    // space is 1 + 8 + 40 = 49, which puts this centre 49 + 19 = 68 pixels from the right; the
    // microphone's is at 40 + 8 + 20 = 68. Where the two take turns, both are at 20.
    rec->addSpacing((kComposerButton - kRecordSendButton) / 2 + rightOfMic);
    _rows->addWidget(recording);
    // Both calls use widgets made above, so they come last. They give the label its zero time and
    // an empty field its microphone before the first show.
    setRecordSeconds(0);
    syncTrailing();
}

void ChatComposer::syncTrailing()
{
    // The constructor calls this for every look, so the check is needed even though the text
    // signal is connected for one kind.
    if (!_look.sendOrMic)
        return;
    // Spaces and line breaks alone count as nothing typed and keep the microphone.
    const bool typed = !_field->toPlainText().trimmed().isEmpty();
    _send->setVisible(typed);
    _mic->setVisible(!typed);
}

bool ChatComposer::showsSendButton() const
{
    // isHidden() reads the button's own flag. isVisible() would also be false while the recording
    // row is up or the window is not shown.
    return !_send->isHidden();
}

void ChatComposer::showReply(const QString& line)
{
    // Built at the first reply and reused after that. Its close button just emits replyCancelled;
    // the bar stays until hideReply is called.
    if (!_replyBar) {
        _replyBar = new QWidget;
        _replyBar->setAttribute(Qt::WA_StyledBackground, true);
        // HexArgb keeps the alpha of 230, which the default form of name() would drop.
        _replyBar->setStyleSheet(QStringLiteral("background:%1").arg(withAlpha(surface, 230).name(QColor::HexArgb)));
        auto* row = new QHBoxLayout(_replyBar);
        row->setContentsMargins(18, 6, 10, 6);
        row->addWidget(makeText(iconText(QStringLiteral("reply")), iconFont(IconStyle::rounded, 18), color(lilac)));
        // One line, cut with "…": the quoted message can be as long as it likes.
        _replyLabel = new ElidedLabel(makeText(QString(), themeFont(FontFamily::dmSans, 12.5), color(textSecondary)));
        row->addWidget(_replyLabel, 1);
        auto* close = new QelIconBox(QStringLiteral("close"), [this] { Q_EMIT replyCancelled(); });
        close->setBoxSize(28);
        row->addWidget(close);
        // Position 0 puts the bar above the rows.
        static_cast<QVBoxLayout*>(layout())->insertWidget(0, _replyBar);
    }
    _replyLabel->setFullText(line);
    _replyBar->show();
}

void ChatComposer::hideReply()
{
    if (_replyBar)
        _replyBar->hide();
}

void ChatComposer::setText(const QString& text)
{
    // setPlainText leaves the caret at the start, so it is moved behind the text for typing to go
    // on there. It also fires textChanged, which brings the send button up where it takes turns
    // with the microphone.
    _field->setPlainText(text);
    QTextCursor c = _field->textCursor();
    c.movePosition(QTextCursor::End);
    _field->setTextCursor(c);
}

void ChatComposer::focusField()
{
    _field->setFocus(Qt::OtherFocusReason);
}

void ChatComposer::setUploading(bool uploading)
{
    _uploading = uploading;
    // An upload blocks just the attach button here; the field, the send button and the microphone
    // stay usable.
    _attach->setEnabled(!uploading);
}

void ChatComposer::setRecording(bool recording)
{
    _recording = recording;
    _rows->setCurrentIndex(recording ? 1 : 0);
    // Reset on leaving, so that the next recording does not open with the time of the last one.
    if (!recording)
        setRecordSeconds(0);
}

QString ChatComposer::recordText(int seconds)
{
    // Takes the prefix of the chat look, whatever look a composer has; setRecordSeconds uses the
    // composer's own.
    return ComposerLook::chat().recordPrefix + words::minutesSeconds(seconds, 2);
}

void ChatComposer::setRecordSeconds(int seconds)
{
    _recordLabel->setText(_look.recordPrefix + words::minutesSeconds(seconds, 2));
}

QString ChatComposer::recordLabel() const
{
    return _recordLabel->text();
}

void ChatComposer::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // An alpha of 200 out of 255 lets what lies behind the composer show through.
    p.fillRect(rect(), withAlpha(midnight, 200));
    p.setPen(QPen(color(hairline), 1));
    p.drawLine(0, 0, width(), 0);
    if (_recording) {
        // The recording dot with its glow, left of the label.
        const QWidget* dot = findChild<QWidget*>(QStringLiteral("recordDot"));
        if (dot) {
            // The dot's widget is nested in the recording row, so its centre (9, 9) is mapped to
            // the composer's coordinates. A parent paints before its children, so the dot shows as
            // long as the row above it fills no background.
            const QPointF c = dot->mapTo(this, QPointF(dot->width() / 2.0, dot->height() / 2.0));
            p.setRenderHint(QPainter::Antialiasing);
            paintGlowCircle(p, c, 10, withAlpha(error, 120), 6);
            p.setPen(Qt::NoPen);
            p.setBrush(color(error));
            p.drawEllipse(c, 5, 5);
        }
    }
}

}  // namespace qel
