#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <typeinfo>

namespace qel::test {

inline QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// The message of the exception of type E that `f` throws, or a marker that makes a QCOMPARE
// against the expected text fail readably.
template<typename E, typename F>
QString errorOf(F&& f)
{
    try {
        f();
    } catch (const E& e) {
        return QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        return QStringLiteral("<other exception %1: %2>").arg(QLatin1String(typeid(e).name()), QString::fromUtf8(e.what()));
    }
    return QStringLiteral("<no exception>");
}

}  // namespace qel::test
