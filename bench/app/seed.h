#pragma once

#include <QString>

namespace bench {

// An account whose chat with one friend holds `held` received messages, read and kept on the
// device, and `away` more that came while the program was closed (on the server, unread, not on
// the device). With `unread` the held messages are kept unread, on the server and the device: the
// first run of the program reads them.
struct Scenario {
    QString name;
    int held = 0;
    int away = 0;
    bool unread = false;
};

// What a seeded folder holds besides its files.
struct Seeded {
    QString readerId;
    QString friendId;
    QString friendLogin;
    QString password;
    QString newestHeldId;  // the newest message kept on the device (none without any)
    QString newestId;      // the newest of all
};

// Seeds `folder` once: `server.json` (the state of qel-testserver), `reader/` (the program's data
// folder, signed in as the reader) and `friend/` (the friend's, for qel_e2e_client). The messages
// are real end-to-end encrypted ones, each made by the friend's crypto service (over a store in
// memory, whose session is saved to the friend's folder once at the end), and the reader's store
// is filled by the reader's own chat history opening them. A folder seeded before is only read.
// Throws std::runtime_error when a step fails.
Seeded seed(const QString& folder, const Scenario& scenario);

}  // namespace bench
