#pragma once

#include <QString>
#include <QTest>

#include <optional>

// What QCOMPARE prints for a step that returns what failed, or nothing, so that
// QCOMPARE(step(), std::nullopt) says what failed, whole: QTest's own text for a
// QString would cut a D-Bus error's traceback before its last line, the error.
// Found by argument-dependent lookup, as QString lives in the global namespace.
inline char* toString(const std::optional<QString>& failure)
{
    return qstrdup(failure ? failure->toUtf8().constData() : "nothing");
}
