#pragma once

#include "widgets/qel_composer_field.h"

#include <QWidget>

class QLabel;
class QStackedWidget;

namespace qel {

class ElidedLabel;
class QelIconBox;

// A round button with the accent gradient and a white icon that never takes the focus, so a
// click leaves the caret in the field.
class GradientButton : public QWidget {
    Q_OBJECT
public:
    GradientButton(QString icon, qreal size, QString tooltip, QWidget* parent = nullptr);
    QSize sizeHint() const override;

Q_SIGNALS:
    void clicked();

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    QString _icon;
    qreal _size;
};

// How a screen's composer looks: the direct chat's, or a channel's and group's.
struct ComposerLook {
    QString placeholder = QStringLiteral("Сообщение... (Enter — отправить, Shift+Enter — перенос)");
    QString attachTooltip = QStringLiteral("Вложения");
    bool camera = true;
    // One trailing control, chosen by the text: send while something is typed, else the microphone.
    bool sendOrMic = false;
    QString sendTooltip = QStringLiteral("Отправить");
    // The recording row: the prefix of the time, the line beside it, the send button's tooltip.
    QString recordPrefix = QStringLiteral("Запись: ");
    QString recordLine;
    QString recordSendTooltip = QStringLiteral("Отправить голосовое");

    static ComposerLook chat() { return {}; }
    static ComposerLook channel(bool isChannel);
};

// The bottom row of a chat: attachments, the field, photo, microphone and send, over it the
// message a reply answers; while a voice note records, the recording row instead. It only
// reports what the user asks for.
class ChatComposer : public QWidget {
    Q_OBJECT
public:
    explicit ChatComposer(ComposerLook look = ComposerLook::chat(), QWidget* parent = nullptr);

    ComposerField* field() const { return _field; }
    QString text() const { return _field->toPlainText(); }
    void setText(const QString& text);
    void focusField();

    // While an upload runs only the attachment button is off.
    void setUploading(bool uploading);
    bool isUploading() const { return _uploading; }
    void setRecording(bool recording);
    bool isRecording() const { return _recording; }
    void setRecordSeconds(int seconds);
    QString recordLabel() const;
    // The line of the message a reply answers, with a button that cancels it.
    void showReply(const QString& line);
    void hideReply();
    // The send button shows (in the look that swaps it with the microphone).
    bool showsSendButton() const;

    QelIconBox* attachButton() const { return _attach; }
    QelIconBox* cameraButton() const { return _camera; }
    QelIconBox* micButton() const { return _mic; }
    GradientButton* sendButton() const { return _send; }
    QelIconBox* cancelRecordingButton() const { return _cancelRecording; }
    GradientButton* sendRecordingButton() const { return _sendRecording; }

    // "Запись: " and mm:ss, as the chat's recording row reads.
    static QString recordText(int seconds);

Q_SIGNALS:
    void sendRequested();
    void attachRequested();
    void cameraRequested();
    void micRequested();
    void recordingCancelled();
    void recordingSendRequested();
    void replyCancelled();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void syncTrailing();

    ComposerLook _look;
    QWidget* _replyBar = nullptr;  // made with the first reply
    ElidedLabel* _replyLabel = nullptr;
    ComposerField* _field;
    QelIconBox* _attach;
    QelIconBox* _camera;
    QelIconBox* _mic;
    GradientButton* _send;
    QLabel* _recordLabel;
    QelIconBox* _cancelRecording;
    GradientButton* _sendRecording;
    QStackedWidget* _rows;
    bool _uploading = false;
    bool _recording = false;
};

}  // namespace qel
