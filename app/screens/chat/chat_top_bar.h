#pragma once

#include "models/app_user.h"

#include <QWidget>

class QLabel;

namespace qel {

class ElidedLabel;

class QelAvatar;
class QelIconBox;

// The chat's top bar: back (as a page), the avatar with presence, the name with its badge and
// the status line, the search toggle, the secure call (not in the notes to oneself), the menu
// and close (inside the wide layout).
class ChatTopBar : public QWidget {
    Q_OBJECT
public:
    ChatTopBar(AppUser peer, bool embedded, QWidget* parent = nullptr);

    void setOnline(bool online);
    bool isOnline() const { return _online; }
    void setSearchActive(bool active);
    // The status line as one text ("@anna • в сети").
    QString statusText() const;
    QString nameText() const;
    QString shownNameText() const;  // as painted: cut with an ellipsis when it does not fit

    QelIconBox* backButton() const { return _back; }
    QelIconBox* searchButton() const { return _search; }
    QelIconBox* callButton() const { return _call; }
    QelIconBox* menuButton() const { return _menu; }
    QelIconBox* closeButton() const { return _close; }
    QelAvatar* avatar() const { return _avatar; }
    QWidget* badge() const { return _badge; }
    QWidget* nameLabel() const;

Q_SIGNALS:
    void backRequested();
    void searchToggled();
    void callRequested();
    void menuRequested();
    void closeRequested();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    AppUser _peer;
    bool _online = false;
    QelIconBox* _back = nullptr;
    QelAvatar* _avatar = nullptr;
    ElidedLabel* _name;
    QWidget* _badge = nullptr;
    QLabel* _status;
    QLabel* _state;
    QelIconBox* _search;
    QelIconBox* _call = nullptr;
    QelIconBox* _menu;
    QelIconBox* _close = nullptr;
};

}  // namespace qel
