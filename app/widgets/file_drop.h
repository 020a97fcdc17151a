#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QLabel;
class QWidget;

namespace qel {

// Files dragged over an area: a dark layer over the whole area while they are over it, and the
// local files' paths once dropped, in their order. The screen decides what a drop does.
class FileDrop : public QObject {
    Q_OBJECT
public:
    // A highlighted card in the middle, or a dashed zone that the files fall into.
    enum class Look { card, zone };

    // The overlay shows `icon`, `title` and, when given, `line`.
    FileDrop(QWidget* area, QString title, QString line = {}, Look look = Look::card,
             QString icon = QStringLiteral("upload_file"));

    bool isDragging() const { return _dragging; }
    void setTitle(const QString& title);
    // Files are taken only while `accepts` says so (always without it).
    void setAccepts(std::function<bool()> accepts) { _accepts = std::move(accepts); }
    // The overlay goes (what the files were for went away).
    void dismiss() { setDragging(false); }

Q_SIGNALS:
    void dropped(const QStringList& paths);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setDragging(bool dragging);

    QWidget* _area;
    QString _title;
    QString _line;
    Look _look;
    QString _icon;
    std::function<bool()> _accepts;
    QWidget* _overlay = nullptr;  // made when first needed
    QLabel* _titleLabel = nullptr;
    bool _dragging = false;
};

}  // namespace qel
