/*
 * Builds and tears down the application root and its sessions for tests, running their
 * asynchronous steps to completion through await, so makeRoot returns only once the start has
 * finished.
 */
#include "app_fixture.h"

#include "await_task.h"

#include "base/app_paths.h"
#include "data/account.h"

namespace qel::test {

std::unique_ptr<AppRoot> makeRoot(const QString& folder, const QString& serverAddress)
{
    AppOptions options;
    options.paths = AppPaths::under(folder);
    options.server = ServerEndpoint(serverAddress);
    auto root = std::make_unique<AppRoot>(options);
    await(root->start());
    return root;
}

std::shared_ptr<Session> makeSession(AppRoot& root, const QString& userId, const QString& token)
{
    AppUser user;
    user.id = userId;
    return Session::create(root, token, user);
}

std::shared_ptr<Session> makeSession(AppRoot& root, const TestUser& user)
{
    return makeSession(root, user.id, user.token);
}

std::shared_ptr<Session> openSession(AppRoot& root, const TestUser& user)
{
    // The record handed over holds just the id, so the account is refreshed before the test gets
    // the session.
    AppUser record;
    record.id = user.id;
    std::shared_ptr<Session> session = await(root.openSession(user.token, record, false));
    await(session->account().refresh());
    return session;
}

void closeSession(std::shared_ptr<Session>& session)
{
    if (!session)
        return;
    // The reference is dropped only after the close has finished; if it throws, the caller still
    // holds the session.
    await(session->close());
    session.reset();
}

void closeRoot(std::unique_ptr<AppRoot>& root)
{
    if (!root)
        return;
    await(root->shutdown());
    root.reset();
}

}  // namespace qel::test
