#pragma once

namespace qel {

// What the window and the tray need of the music player of the current session.
class PlayerControl {
public:
    virtual ~PlayerControl() = default;

    virtual bool isIslandVisible() const = 0;
    virtual bool hasTrack() const = 0;
    // An island of music (not a voice note) is up: closing or minimising keeps it on screen.
    virtual bool keepsFloatingIsland() const = 0;
    virtual void togglePlay() = 0;
    virtual void next() = 0;
};

}  // namespace qel
