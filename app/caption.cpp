#include "app/caption.h"

#include <QEvent>
#include <QGuiApplication>
#include <QVariant>
#include <QWidget>

#include <xcb/xcb.h>

namespace pictra {

namespace {

xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    const auto cookie = xcb_intern_atom(connection, 0, uint16_t(qstrlen(name)), name);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t found = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return found;
}

// Writes an empty title for the window on the X server, where there is one.
void clearTitleOnX11(QWidget *window)
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection() || !window->internalWinId())
        return;
    xcb_connection_t *connection = x11->connection();
    const auto id = xcb_window_t(window->internalWinId());
    const xcb_atom_t utf8 = atom(connection, "UTF8_STRING");
    for (const char *name : {"_NET_WM_NAME", "_NET_WM_VISIBLE_NAME"}) {
        if (const xcb_atom_t property = atom(connection, name); property != XCB_ATOM_NONE && utf8 != XCB_ATOM_NONE)
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, property, utf8, 8, 0, "");
    }
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, "");
    xcb_flush(connection);
}

// Clears the title again whenever Qt may have written it: on creation and on show, and
// after a change of caption, while the caption is empty.
class EmptyCaption : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *window = static_cast<QWidget *>(watched);
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::WinIdChange:
        case QEvent::WindowTitleChange:
            if (window->windowTitle().isEmpty())
                clearTitleOnX11(window);
            break;
        default:
            break;
        }
        return false;
    }
};

} // namespace

void setCaption(QWidget *window, const QString &caption)
{
    window->setWindowTitle(caption);
    static constexpr char kWatched[] = "pictraEmptyCaptionWatched";
    if (caption.isEmpty() && !window->property(kWatched).toBool()) {
        window->setProperty(kWatched, true);
        window->installEventFilter(new EmptyCaption(window));
        if (window->isVisible())
            clearTitleOnX11(window);
    }
}

} // namespace pictra
