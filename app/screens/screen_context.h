#pragma once

namespace qel {

class AppRoot;
class Navigator;

// What every screen is given: the application root (and through it the current session) and
// the navigation between pages.
struct ScreenContext {
    AppRoot& root;
    Navigator& nav;
};

}  // namespace qel
