#pragma once

#include "shell/navigation.h"
#include "widgets/paint_helpers.h"

#include <QPixmap>
#include <QWidget>

#include <array>

namespace qel {

class QelAvatar;

// The section's label and icon, as the rail's tooltips and the bottom bar show them.
QString sectionLabel(Section section);
QString sectionIcon(Section section);
// The count of unread messages as a badge shows it ("99+" above 99).
QString unreadBadgeText(int count);

// The wide arrangement's rail: the logo, a tile per section, the music button and, at the bottom,
// the profile button. One painted widget, so that glows fade out over the gaps between tiles.
class NavigationRail : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 70;
    static constexpr qreal kTile = 46;

    explicit NavigationRail(QWidget* parent = nullptr);

    void setSection(Section section);
    Section section() const { return _section; }
    // The music button shows the equaliser and its faint look while the player plays.
    void setPlaying(bool playing);
    bool isPlaying() const { return _playing; }
    // Messages nobody has read yet: a count on the chats tile, in every section.
    void setUnread(int count);
    int unread() const { return _unread; }
    // The profile button: the user's label (none while nobody is signed in) and the presence dot.
    void setUser(const QString& label, bool signedIn);
    void setOnline(bool online);
    QelAvatar* avatar() const { return _avatar; }

    // Where each button sits (for the pointer, the tooltips and the tests); settings stands for
    // the profile button too.
    QRectF tileRect(Section section) const;
    QRectF profileRect() const;
    QString tooltipAt(const QPoint& pos) const;
    bool logoLoaded() const { return !_logo.isNull(); }
    // The button the keyboard is on (0..3 the sections, 4 music, 5 the profile): Up and Down move
    // it, Enter or Space choose it. It starts on the shown section each time the rail takes focus.
    int keyCursor() const { return _keyCursor; }

Q_SIGNALS:
    void sectionChosen(qel::Section section);

protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void leaveEvent(QEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void focusInEvent(QFocusEvent*) override;

private:
    void choose(int button);
    // Buttons 0..3 are the sections, 4 the music button, 5 the profile button; -1 none.
    int buttonAt(const QPointF& pos) const;
    void paintTile(QPainter& p, int index);

    Section _section = Section::chats;
    bool _playing = false;
    int _unread = 0;
    QString _userLabel;
    bool _signedIn = false;
    QPixmap _logo;
    QelAvatar* _avatar;
    int _hover = -1;
    int _keyCursor = 0;
    std::array<Animated01*, 5> _selected{};
    std::array<Animated01*, 5> _hovered{};
};

// The narrow arrangement's bottom navigation bar: the five sections in their order.
class BottomNavBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 72;

    explicit BottomNavBar(QWidget* parent = nullptr);

    void setSection(Section section);
    Section section() const { return _section; }
    void setUnread(int count);
    int unread() const { return _unread; }
    QRectF destinationRect(Section section) const;
    QSize sizeHint() const override { return QSize(360, kHeight); }
    // The destination the keyboard is on: Left and Right move it, Enter or Space choose it.
    Section keyCursor() const { return _keyCursor; }

Q_SIGNALS:
    void sectionChosen(qel::Section section);

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void focusInEvent(QFocusEvent*) override;

private:
    Section _section = Section::chats;
    Section _keyCursor = Section::chats;
    int _unread = 0;
};

}  // namespace qel
