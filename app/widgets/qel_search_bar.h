#pragma once

#include "widgets/paint_helpers.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QLineEdit;

namespace qel {

// The text a screen and a field share: the screen may set it; only edits by the user are
// reported by the field.
class QelTextController : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    QString text() const { return _text; }
    void setText(const QString& text)
    {
        if (text == _text)
            return;
        _text = text;
        Q_EMIT changed(_text);
    }
    void clear() { setText(QString()); }
Q_SIGNALS:
    void changed(const QString& text);

private:
    QString _text;
};

// The pill search field: a search icon, the text, and a clear icon while there is text.
class QelSearchBar : public QWidget {
    Q_OBJECT
public:
    explicit QelSearchBar(QString hintText = {}, QWidget* parent = nullptr);
    ~QelSearchBar() override;

    // A controller given by the screen is never deleted by the bar; null returns to the bar's own.
    void setController(QelTextController* controller);
    QelTextController* effectiveController();
    void setOnChanged(std::function<void(const QString&)> f) { _onChanged = std::move(f); }
    void setOnSubmitted(std::function<void(const QString&)> f) { _onSubmitted = std::move(f); }
    void setHintText(const QString& hint);

    QLineEdit* field() const { return _field; }
    bool isFocused() const { return _isFocused; }
    bool clearIconVisible() const;
    QRect clearIconRect() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void listenTo(QelTextController* c);
    void layoutField();

    QLineEdit* _field;
    QPointer<QelTextController> _controller;
    QelTextController* _ownController = nullptr;
    QMetaObject::Connection _controllerConnection;
    std::function<void(const QString&)> _onChanged;
    std::function<void(const QString&)> _onSubmitted;
    bool _isFocused = false;
    Animated01 _focus;
};

}  // namespace qel
