#include "app/mainwindow.h"

#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QWindowStateChangeEvent>

#include "app/controls.h"
#include "app/layout.h"
#include "app/paths.h"
#include "app/platform.h"
#include "app/settings.h"
#include "imaging/files.h"

namespace pictra {

namespace {

const QColor kHeadingBack = layout::vb(0x00FFC0C0); // red C0, green C0, blue FF

} // namespace

QString MainWindow::folderFailureText(const QStringList &paths)
{
    QString text = QStringLiteral("フォルダの作成に失敗しました。");
    for (const QString &p : paths)
        text += QLatin1Char('\n') + QDir::toNativeSeparators(p);
    return text;
}

MainWindow::MainWindow(const OpenArgs &args, QWidget *parent)
    : AppWindow(Role::Main, parent)
{
    setObjectName(QStringLiteral("Form1"));
    // Fixed single border: caption, window menu and close box only.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowCloseButtonHint);
    layout::setColours(this, layout::kWindowGrey);
    layout::setClientSize(this, 7965, 7620);
    createControls();
    startUp(args);
}

void MainWindow::createControls()
{
    // Shapes first: they lie behind the controls drawn over them.
    auto *setUpFrame = makeControl<Shape>(this, "Shape2", 5160, 840, 3255, 1575);
    setUpFrame->setKind(Shape::Kind::RoundedRectangle);
    setUpFrame->setBorderColour(Qt::blue);
    auto *sourceFrame = makeControl<Shape>(this, "Shape1", 240, 6600, 7335, 735);
    sourceFrame->setKind(Shape::Kind::Oval);
    sourceFrame->setBorderColour(Qt::blue);

    m_picture = makeControl<PictureBox>(this, "Image1", 360, 360, 4575, 5175);

    m_nameLine = makeControl<Label>(this, "Label1", 480, 5640, 4095, 495);
    m_nameLine->setFont(layout::font(24, true));
    // One line, centred; a long name is cut to what fits, never wrapped or widened.
    m_nameLine->setWordWrap(false);
    m_nameLine->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_nameLine->setText(QStringLiteral("名前"));
    m_name = m_nameLine->text();
    connect(m_nameLine, &Label::doubleClicked, this,
            [this] { Navigator::instance().open(Role::NameEntry, m_session); });

    auto *heading = makeControl<Label>(this, "Label4", 5400, 360, 2655, 615);
    heading->setFont(layout::font(21.75));
    heading->setBackColour(kHeadingBack);
    heading->setText(QStringLiteral(" 設定"));

    m_setUp = makeButton(this, "Command7", QStringLiteral("設定"), 5520, 1200, 2055, 975, layout::font(20.25, true));
    m_print = makeButton(this, "Command3", QStringLiteral("印刷"), 5400, 3120, 2295, 855, layout::font(20.25, true));
    m_exit = makeButton(this, "Command4", QStringLiteral("終了"), 6240, 4680, 1455, 855, layout::font(21.75, true));
    m_help = makeButton(this, "Command5", QStringLiteral("？"), 5400, 4800, 735, 735, layout::font(24, true));

    auto *sourceCaption = makeControl<Label>(this, "Label2", 240, 6360, 1215, 615);
    sourceCaption->setFont(layout::font(14.25, true));
    sourceCaption->setBackColour(kHeadingBack);
    sourceCaption->setText(QStringLiteral("読込み元"));

    m_source = makeControl<PathBox>(this, "Text1", 1800, 6600, 5295, 495);
    m_source->setFrame(false);
    m_source->setFont(layout::font(18, true));
    layout::setColours(m_source, layout::kWindowGrey, Qt::black);

    setTabOrder(m_print, m_exit);
    setTabOrder(m_exit, m_source);
    setTabOrder(m_source, m_help);
    setTabOrder(m_help, m_setUp);

    connect(m_print, &QPushButton::clicked, this, &MainWindow::printClicked);
    connect(m_setUp, &QPushButton::clicked, this, &MainWindow::setUpClicked);
    connect(m_help, &QPushButton::clicked, this, &MainWindow::helpClicked);
    connect(m_exit, &QPushButton::clicked, this, &MainWindow::exitClicked);
}

void MainWindow::createFolders()
{
    const QStringList failed = makePhotoFolders();
    // The window still opens: the photos can be looked at, and the folders are tried
    // again at the next opening.
    if (!failed.isEmpty())
        platform().alert(this, folderFailureText(failed));
    // What a killed write left in our folders.
    removeLeftoverFiles();
}

void MainWindow::startUp(const OpenArgs &args)
{
    createFolders();
    layout::moveOnScreen(this, 1000, 500);
    setWindowTitle(QStringLiteral("  PICTRA LITE    ぴたっと！証明写真印刷"));
    setEnabled(true);
    unsetCursor();
    m_picture->hide();

    auto &nav = Navigator::instance();
    // What it shows comes from one read of the settings.
    const SettingsSnapshot &settings = args.settings();
    m_session = args.session();
    m_session.readStored(settings);
    nav.setSession(m_session);
    const QString name = m_session.storedName(settings);
    m_source->setText(m_session.sourcePath);
    m_source->setCursorPosition(0);
    setNameLine(displayedName(name));
    m_picture->show();
    refreshMainPhoto();

    nav.closeWait();
    unsetCursor();
    setEnabled(true);
    m_print->setFocus(Qt::OtherFocusReason);
}

void MainWindow::refreshMainPhoto()
{
    setEnabled(false);
    setCursor(Qt::WaitCursor);
    m_picture->showFiles({m_session.currentWorkingImagePath()});
    m_picture->show();
    unsetCursor();
    setEnabled(true);
}

void MainWindow::setNameLine(const QString &text)
{
    m_name = text;
    // Shown on one line: line breaks of a pasted or stored name become spaces.
    QString shown = text;
    for (QChar &c : shown) {
        if (c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = u' ';
    }
    const int room = m_nameLine->contentsRect().width();
    const QString fitted = m_nameLine->fontMetrics().elidedText(shown, Qt::ElideRight, room);
    m_nameLine->setText(fitted);
    m_nameLine->setToolTip(fitted == shown ? QString() : text);
}

void MainWindow::printClicked()
{
    auto &nav = Navigator::instance();
    if (!nav.isRegistered(Role::PrintBySize))
        return;
    close();
    nav.showWait();
    nav.open(Role::PrintBySize, m_session);
}

void MainWindow::setUpClicked()
{
    auto &nav = Navigator::instance();
    if (!nav.isRegistered(Role::Wizard))
        return;
    PhotoSession session = m_session;
    session.wizardEntry = WizardEntry::FromMain;
    nav.showWait();
    // The wizard's opening runs to its end before this window closes.
    nav.open(Role::Wizard, session);
    close();
}

void MainWindow::helpClicked()
{
    Navigator::instance().open(Role::Help);
}

void MainWindow::exitClicked()
{
    auto &nav = Navigator::instance();
    close();
    nav.close(Role::Help);
    nav.close(Role::PrintBySize);
    nav.closeWait();
    nav.close(Role::NameEntry);
}

void MainWindow::closing()
{
    auto &nav = Navigator::instance();
    nav.closeWait();
    nav.close(Role::PrintBySize);
    nav.close(Role::Help);
    // A name entry window still in its opening (it closes this window first) stays:
    // the navigator does not close a window during its opening.
    nav.close(Role::NameEntry);
}

void MainWindow::changeEvent(QEvent *event)
{
    AppWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange)
        return;
    const auto *change = static_cast<QWindowStateChangeEvent *>(event);
    const bool justMinimised = isMinimized() && !(change->oldState() & Qt::WindowMinimized);
    if (justMinimised && Navigator::instance().loadedCount() > 1)
        Navigator::instance().closeWait();
}

} // namespace pictra
