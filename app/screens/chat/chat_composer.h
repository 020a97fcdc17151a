#pragma once

#include "widgets/qel_composer_field.h"

#include <QWidget>

class QLabel;
class QStackedWidget;

namespace qel {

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

// The bottom row of a chat: attachments, the field, photo, microphone and send; while a voice
// note records, the recording row instead. It only reports what the user asks for.
class ChatComposer : public QWidget {
    Q_OBJECT
public:
    explicit ChatComposer(QWidget* parent = nullptr);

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

    QelIconBox* attachButton() const { return _attach; }
    QelIconBox* cameraButton() const { return _camera; }
    QelIconBox* micButton() const { return _mic; }
    GradientButton* sendButton() const { return _send; }
    QelIconBox* cancelRecordingButton() const { return _cancelRecording; }
    GradientButton* sendRecordingButton() const { return _sendRecording; }

    // "Запись: " and mm:ss.
    static QString recordText(int seconds);

Q_SIGNALS:
    void sendRequested();
    void attachRequested();
    void cameraRequested();
    void micRequested();
    void recordingCancelled();
    void recordingSendRequested();

protected:
    void paintEvent(QPaintEvent*) override;

private:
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
