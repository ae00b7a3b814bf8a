#pragma once
// While a node runs, systemd-logind is asked to hold a system shutdown back until the node has
// stopped: a "delay" inhibitor lock, given back when the node has exited. logind's announcement
// that the shutdown begins becomes a termination request, which stops the node.
#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <functional>

namespace orvek::desktop {

class ShutdownInhibitor final : public QObject {
    Q_OBJECT
public:
    // Without a system bus or logind this does nothing; one debug line says so.
    explicit ShutdownInhibitor(std::function<void()> onShutdown);
    ~ShutdownInhibitor() override;

    void setNodeRunning(bool running);
    bool holdsLock() const { return lock_.isValid(); }

private slots:
    void prepareForShutdown(bool starting);

private:
    void requestLock();
    void giveUp(const QString& why);

    std::function<void()> onShutdown_;
    QDBusConnection bus_;
    bool usable_ = false;
    bool wanted_ = false;
    bool pending_ = false;
    QDBusUnixFileDescriptor lock_;
};

}  // namespace orvek::desktop
