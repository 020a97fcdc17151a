// Builds the application's root and sessions over a temporary folder, the way tests use them:
// real stores on disk, a real server (or an address where nobody answers), no sign-in unless a
// test is about signing in.
#pragma once

#include "test_server.h"

#include "core/app_root.h"
#include "core/session.h"

#include <QString>

#include <memory>

namespace qel::test {

// The address where nothing answers: the calls of a test that needs no server fail at once.
inline const QString kNoServer = QStringLiteral("127.0.0.1:1");

// A started root whose preferences, secrets, logs and caches live under `folder`.
std::unique_ptr<AppRoot> makeRoot(const QString& folder, const QString& serverAddress = kNoServer);
// A session of the user over `root`, with the user's token, not made the root's current one
// (several users of one folder can be open side by side).
std::shared_ptr<Session> makeSession(AppRoot& root, const TestUser& user);
std::shared_ptr<Session> makeSession(AppRoot& root, const QString& userId, const QString& token = QStringLiteral("no-token"));
// The same, as the root's current session (what a screen sees), with the user's record as the
// server has it.
std::shared_ptr<Session> openSession(AppRoot& root, const TestUser& user);
// Closes the session and drops the caller's reference.
void closeSession(std::shared_ptr<Session>& session);
// Shuts the root down (everything written) and destroys it: what the end of a process does.
void closeRoot(std::unique_ptr<AppRoot>& root);

}  // namespace qel::test
