#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QListView>
#include <QPixmap>
#include <QString>

namespace qel {

// What `widget` paints, on a transparent ground (for a leading picture or a delegate's cache).
QPixmap widgetPicture(QWidget& widget);

// One option of a choice list.
struct ChoiceItem {
    QString value;
    QString title;
    QString subtitle;     // a second line when not empty
    QPixmap leading;      // drawn before the title (a badge, an icon)
    bool isNote = false;  // a line of text that cannot be chosen
};

// The options of a single-choice dialog, one line each: a radio mark filled for the current value
// (exact text comparison) unless radio marks are off, the title brighter and semi-bold on the
// current line, and the subtitle under it. A click on an option reports its value.
class ChoiceList : public QListView {
    Q_OBJECT
public:
    explicit ChoiceList(QWidget* parent = nullptr);

    void setItems(const QList<ChoiceItem>& items);
    void setCurrentValue(const QString& value);
    void setShowsRadio(bool on);
    // Taller content scrolls.
    void setMaxVisibleHeight(int height);

    const QList<ChoiceItem>& items() const;
    QString currentValue() const;
    bool showsRadio() const;
    // The row of `value`, or -1.
    int rowOf(const QString& value) const;
    // Reports the option on `row` as a click would.
    void choose(int row);

    QSize sizeHint() const override;

Q_SIGNALS:
    void chosen(const QString& value);

private:
    class Model;
    Model* _model;
    int _maxHeight = 420;
};

}  // namespace qel
