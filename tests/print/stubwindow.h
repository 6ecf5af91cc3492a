#pragma once

#include "app/navigator.h"

namespace pictra::test {

// Stands in for a window of another folder: records that it was opened and closed.
class StubWindow : public AppWindow, public MainWindowInterface
{
    Q_OBJECT
public:
    explicit StubWindow(Role role)
        : AppWindow(role)
    {
        ++created;
    }
    void setNameLine(const QString &text) override { nameLine = text; }

    static inline int created = 0;
    QString nameLine;
};

// Registers stubs for the shell's windows the print windows open and close.
inline void registerShellStubs()
{
    for (Role role : {Role::Main, Role::Help, Role::NameEntry, Role::Wait})
        Navigator::instance().registerWindow(role, [role] { return new StubWindow(role); });
}

} // namespace pictra::test
