#pragma once
// The desktop session's end, as Qt passes it on, becomes a termination request.
#include <QObject>

#include <functional>

namespace orvek::desktop {

class SessionEnd final : public QObject {
public:
    // After the QGuiApplication. `onEnd` runs from the main loop.
    explicit SessionEnd(std::function<void()> onEnd);
    ~SessionEnd() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void()> onEnd_;
};

}  // namespace orvek::desktop
