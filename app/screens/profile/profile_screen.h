#pragma once

#include "screens/screen_context.h"

#include <QWidget>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace qel {

class QelAvatar;
class QelButton;
class QelMessageBox;
class Session;

// The signed-in user as others see them (avatar, name, badge, username), and three values saved
// each on its own: the display name, the username and the bio. The fields are filled once from
// the user and keep what was typed; the header follows the user the server returned.
class ProfileScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kBioLimit = 200;

    // `pushed`: opened as a page of its own (a back arrow in its title bar).
    ProfileScreen(ScreenContext context, bool pushed, QWidget* parent = nullptr);

    QCoro::Task<> saveName();
    QCoro::Task<> saveUsername();
    QCoro::Task<> saveBio();

    QLineEdit* nameField() const { return _nameField; }
    QLineEdit* usernameField() const { return _usernameField; }
    QPlainTextEdit* bioField() const { return _bioField; }
    QelButton* nameButton() const { return _nameButton; }
    QelButton* usernameButton() const { return _usernameButton; }
    QelButton* bioButton() const { return _bioButton; }
    std::optional<QString> error() const { return _error; }
    QString headerName() const;
    QString headerUsername() const;
    QString bioCounter() const;
    bool showsOnline() const;

private:
    enum class Field { name, username, bio };
    QCoro::Task<> save(Field field);
    void bindSession(Session* session);
    void refreshHeader();
    void setError(std::optional<QString> error);
    QelButton*& buttonOf(Field field);

    ScreenContext _ctx;
    std::shared_ptr<Session> _session;  // the root's current one
    QLineEdit* _nameField;
    QLineEdit* _usernameField;
    QPlainTextEdit* _bioField;
    QLabel* _counter;
    QelButton* _nameButton = nullptr;
    QelButton* _usernameButton = nullptr;
    QelButton* _bioButton = nullptr;
    QelMessageBox* _errorBox;
    std::optional<QString> _error;

    QelAvatar* _avatar;
    QLabel* _name;
    QWidget* _badgeSlot;
    QLabel* _username;
};

}  // namespace qel
