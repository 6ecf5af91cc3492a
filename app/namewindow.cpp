#include "app/namewindow.h"

#include "app/caption.h"

#include <QLineEdit>
#include <QPushButton>

#include <limits>

#include "app/controls.h"
#include "app/layout.h"
#include "app/paths.h"
#include "app/platform.h"
#include "app/settings.h"
#include "imaging/files.h"

namespace pictra {

namespace {

// Design places (twips) the opening computes the window from.
constexpr int kPictureLeft = 360, kPictureTop = 1440, kPictureWidth = 3015, kPictureHeight = 3015;
constexpr int kTextHeight = 465;

} // namespace

NameWindow::NameWindow(const OpenArgs &args, QWidget *parent)
    : AppWindow(Role::NameEntry, parent)
    , m_session(args.session())
{
    auto &nav = Navigator::instance();
    // The main window's closing leaves this window alone: it is still opening.
    nav.close(Role::Main);

    setObjectName(QStringLiteral("readfrm6"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("氏名を書いてください"));
    layout::setColours(this, layout::kWindowGrey);

    // Created back to front: the frame and the label lie behind the controls over them.
    auto *frame = makeControl<Shape>(this, "Shape1", 120, 1200, 3495, 3495);
    frame->setKind(Shape::Kind::RoundedRectangle);
    frame->setBorderColour(Qt::blue);

    m_picture = makeControl<PictureBox>(this, "Image1", kPictureLeft, kPictureTop, kPictureWidth, kPictureHeight);

    auto *prompt = makeControl<Label>(this, "Label1", 240, 720, 3255, 375);
    prompt->setFont(layout::font(12, true));
    prompt->setBackColour(QColor());
    prompt->setText(QStringLiteral("名前を記入してください"));

    m_text = makeControl<QLineEdit>(this, "Text1", 240, 150, 2415, kTextHeight);
    m_text->setFrame(false);
    m_text->setFont(layout::font(20.25));
    m_text->setMaxLength(std::numeric_limits<int>::max());
    layout::setColours(m_text, layout::vb(0x00FFC0C0), layout::vb(0x00004080));
    connect(m_text, &QLineEdit::textChanged, this, [this] { m_nameChanged = 1; });
    selectOnFocus(m_text, kNameNotSet);

    m_save = makeButton(this, "Command1", QStringLiteral("保存"), 2880, 600, 735, 495, layout::font(9));
    connect(m_save, &QPushButton::clicked, this, &NameWindow::save);

    setTabOrder(m_text, m_save);

    m_picture->show();
    const QString source = m_session.sourcePath;
    // The photo as it was turned and adjusted; the source photo when that cannot be read.
    const QString working = m_session.currentWorkingImagePath();
    m_picture->showFiles({working, source});
    m_picture->show();

    layout::place(m_text, 300, 100, kPictureWidth, kTextHeight);

    m_storedName = m_session.storedName(args.settings());
    m_text->setText(displayedName(m_storedName));
    m_text->setCursorPosition(m_text->text().size());
    // Typing replaces "未設定".
    if (m_text->text() == kNameNotSet)
        m_text->selectAll();

    layout::setClientSize(this, kPictureWidth + 810, kPictureHeight + kTextHeight + 2000);
    layout::moveOnScreen(this, 1000, 1000);
    setCaption(this, source);

    m_nameChanged = 0;
    m_text->setFocus(Qt::OtherFocusReason);
    nav.closeWait();
}

void NameWindow::save()
{
    auto &nav = Navigator::instance();
    nav.showWait();
    if (m_nameChanged == 1) {
        if (!m_session.storeName(m_text->text())) {
            // The name stays in the box and can be saved again.
            nav.closeWait();
            platform().alert(this, kSettingsFailed);
            return;
        }
        m_storedName = m_text->text();
    }
    nav.setMainNameLine(displayedName(m_storedName));
    close();
    if (AppWindow *main = nav.open(Role::Main, m_session))
        main->setEnabled(true);
    nav.closeWait();
}

void NameWindow::closing()
{
    // By "保存" or the close box: back to the main window.
    if (AppWindow *main = Navigator::instance().open(Role::Main, m_session))
        main->setEnabled(true);
}

} // namespace pictra
