#pragma once

#include <QObject>

namespace qel {

// An observable boolean: `changed` fires on every change of the value.
class BoolNotifier : public QObject {
    Q_OBJECT
public:
    bool value() const { return _value; }
    void setValue(bool v)
    {
        if (v == _value)
            return;
        _value = v;
        Q_EMIT changed(v);
    }
Q_SIGNALS:
    void changed(bool value);

private:
    bool _value = false;
};

}  // namespace qel
