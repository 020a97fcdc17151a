#pragma once

#include <QString>

#include <QCoro/QCoroTask>

namespace qel::keyring {

enum class Status { Ok, Absent, Unavailable, Error };

struct Result {
    Status status = Status::Unavailable;
    QString value;
};

// The operating system's keyring (the Secret Service on Linux, the credential store on
// Windows) through QtKeychain. Unavailable when the program was built without it or no keyring
// answers within a few seconds.
bool compiledIn();
QCoro::Task<Result> read(QString service, QString key);
QCoro::Task<Status> write(QString service, QString key, QString value);
QCoro::Task<Status> remove(QString service, QString key);

}  // namespace qel::keyring
