/*
 * Plain settings that main fills from the command line before building hub and server.
 */
#pragma once

#include <QSet>
#include <QString>

struct ServerOptions {
    quint16 port = 8787;
    bool echoToSender = false;
    bool testEndpoints = false;
    bool verbose = false;
    QString stateFile;
    int delayMs = 0;
    QSet<QString> adminLogins;  // lower-cased
};
