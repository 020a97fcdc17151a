#pragma once

#include <QLineEdit>
#include <QSet>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <optional>

class QLabel;
class QPushButton;

#include "screens/screen_context.h"

namespace qel {

class QelAvatar;
class QelButton;
class QelMessageBox;

// Onboarding step 1: the display name friends see and an optional short bio.
class SetDisplayNameScreen : public QWidget {
    Q_OBJECT
public:
    explicit SetDisplayNameScreen(ScreenContext context, QWidget* parent = nullptr);

    static constexpr int bioLimit = 70;

    QCoro::Task<> submit(bool skip = false);

    QLineEdit* nameField() const { return _nameController; }
    QLineEdit* bioField() const { return _bioController; }
    QLabel* bioCounter() const { return _counter; }
    QelButton* submitButton() const { return _submitButton; }
    QPushButton* skipButton() const { return _skipButton; }
    std::optional<QString> error() const;
    bool isLoading() const { return _isLoading; }

private:
    void rebuild();

    ScreenContext _ctx;

    QLineEdit* _nameController;
    QLineEdit* _bioController;
    bool _isLoading = false;
    class FormMessage* _error;

    QLabel* _counter;
    QelMessageBox* _errorBox;
    QelButton* _submitButton;
    QPushButton* _skipButton;
};

// Onboarding step 2: the unique username others find the account by.
class SetUsernameScreen : public QWidget {
    Q_OBJECT
public:
    explicit SetUsernameScreen(ScreenContext context, QWidget* parent = nullptr);

    static bool isValidUsername(const QString& text);
    bool hasValidUsername() const { return isValidUsername(_usernameController->text()); }
    // What "Завершить" would save: the field's text trimmed and lower-cased.
    QString username() const;

    QCoro::Task<> submit();
    // Opens the main layout as the only page.
    void goHome();

    QLineEdit* usernameField() const { return _usernameController; }
    QelButton* submitButton() const { return _submitButton; }
    QPushButton* skipAction() const { return _skipAction; }
    QPushButton* skipButton() const { return _skipButton; }
    QLabel* handlePreview() const { return _handle; }
    QString previewName() const;
    // The tick beside the field: the name is valid, is what will be saved, and the server has not
    // called it taken.
    bool showsCheckMark() const;
    std::optional<QString> error() const { return _error; }
    bool isLoading() const { return _isLoading; }

private:
    void rebuild();

    ScreenContext _ctx;

    QLineEdit* _usernameController;
    bool _isLoading = false;
    std::optional<QString> _error;
    // Names the server refused as taken while this step was shown.
    QSet<QString> _taken;

    QAction* _check;
    QLabel* _name;
    QLabel* _handle;
    QelMessageBox* _errorBox;
    QelButton* _submitButton;
    QPushButton* _skipAction;
    QPushButton* _skipButton;
};

}  // namespace qel
