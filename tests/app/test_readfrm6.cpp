#include "app/background.h"
#include "app/namewindow.h"

#include "app/controls.h"
#include "app/layout.h"
#include "app/mainwindow.h"
#include "app/paths.h"
#include "app/settings.h"
#include "app/windows.h"

#include "fakeplatform.h"
#include "shellfixture.h"
#include "testenvironment.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace pictra;

namespace {

const QString kTitle = QStringLiteral("img001.jpg");

// Opens the main window, then the name entry window as the name line's double-click
// does.
NameWindow *openNameEntry()
{
    auto &nav = Navigator::instance();
    if (!nav.open(Role::Main))
        return nullptr;
    return qobject_cast<NameWindow *>(nav.open(Role::NameEntry));
}

QLineEdit *textBox(QWidget *w)
{
    return w->findChild<QLineEdit *>(QStringLiteral("Text1"));
}

// Types text: ASCII as key presses, Japanese as the input method commits it.
void typeText(QLineEdit *box, const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x80) {
            QTest::keyClick(box, c.toLatin1());
        } else {
            QInputMethodEvent commit;
            commit.setCommitString(QString(c));
            QApplication::sendEvent(box, &commit);
        }
    }
}

void clickSave(QWidget *w)
{
    auto *save = w->findChild<QPushButton *>(QStringLiteral("Command1"));
    QTest::mouseClick(save, Qt::LeftButton, {}, save->rect().center());
}

// The colour at the middle of the picture box as drawn.
QColor pictureColour(QWidget *w)
{
    auto *box = w->findChild<PictureBox *>(QStringLiteral("Image1"));
    const QImage shot = box->grab().toImage();
    return shot.pixelColor(shot.width() / 2, shot.height() / 2);
}

} // namespace

class TestReadfrm6 : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void editing_data();
    void editing();
    void opening_data();
    void opening();
    void failedWriteKeepsTheName();
    void nameOfAnyLength();
};

void TestReadfrm6::initTestCase()
{
    layout::installFontSubstitutes();
}

void TestReadfrm6::editing_data()
{
    QTest::addColumn<bool>("photo"); // a photo was loaded (title stored)
    QTest::addColumn<QString>("stored"); // name stored before; null: none
    QTest::addColumn<QString>("prefilled");
    QTest::addColumn<QString>("edit"); // keys typed: see below
    QTest::addColumn<bool>("save"); // "保存", else the close box
    QTest::addColumn<QString>("after"); // what the store holds afterwards
    QTest::addColumn<QString>("line"); // the main window's name line afterwards

    const QString unset = QStringLiteral("ERR");
    const QString yamada = QStringLiteral("山田");
    QTest::newRow("no edit stores nothing")
        << true << QString() << QStringLiteral("未設定") << QString() << true << unset << QStringLiteral("未設定");
    QTest::newRow("no edit keeps the name") << true << yamada << yamada << QString() << true << yamada << yamada;
    QTest::newRow("edit and undo stores")
        << true << QString() << QStringLiteral("未設定") << QStringLiteral("backspace|type:定") << true
        << QStringLiteral("未設定") << QStringLiteral("未設定");
    // The placeholder is selected: typing replaces it.
    QTest::newRow("typing replaces 未設定")
        << true << QString() << QStringLiteral("未設定") << QStringLiteral("type:sato") << true
        << QStringLiteral("sato") << QStringLiteral("sato");
    QTest::newRow("typing adds to a stored name") << true << yamada << yamada << QStringLiteral("type:x") << true
                                                  << QStringLiteral("山田x") << QStringLiteral("山田x");
    QTest::newRow("cleared box stores empty")
        << true << yamada << yamada << QStringLiteral("clear") << true << QString() << QString();
    QTest::newRow("one character of 未設定 changed")
        << true << QString() << QStringLiteral("未設定") << QStringLiteral("backspace|type:了") << true
        << QStringLiteral("未設了") << QStringLiteral("未設了");
    QTest::newRow("new name") << true << yamada << yamada << QStringLiteral("clear|type:鈴木 一郎") << true
                              << QStringLiteral("鈴木 一郎") << QStringLiteral("鈴木 一郎");
    QTest::newRow("close box discards") << true << yamada << yamada << QStringLiteral("clear|type:鈴木") << false
                                        << yamada << yamada;
    QTest::newRow("no photo ever loaded")
        << false << QString() << QStringLiteral("未設定") << QStringLiteral("clear|type:佐藤") << true
        << QStringLiteral("佐藤") << QStringLiteral("佐藤");
}

void TestReadfrm6::editing()
{
    QFETCH(bool, photo);
    QFETCH(QString, stored);
    QFETCH(QString, prefilled);
    QFETCH(QString, edit);
    QFETCH(bool, save);
    QFETCH(QString, after);
    QFETCH(QString, line);
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    auto &nav = Navigator::instance();
    // The key is the working image path: spelled out here, not derived.
    const QString key = env.home() + QStringLiteral("/photo2/") + (photo ? kTitle : QStringLiteral("ERR"));
    if (photo)
        QVERIFY(test::storePhoto(QStringLiteral("/media/card/") + kTitle, kTitle));
    if (!stored.isNull())
        QVERIFY(write_setting(kSectionAlbumData, key, stored));

    NameWindow *entry = openNameEntry();
    QVERIFY(entry);
    QVERIFY(QTest::qWaitForWindowActive(entry));
    QCOMPARE(entry->nameKey(), key);
    QLineEdit *text = textBox(entry);
    QCOMPARE(text->text(), prefilled);
    QCOMPARE(QApplication::focusWidget(), text);
    QCOMPARE(entry->name_changed(), qint16(0));

    for (const QString &step : edit.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
        if (step == QLatin1String("backspace")) {
            QTest::keyClick(text, Qt::Key_End);
            QTest::keyClick(text, Qt::Key_Backspace);
        } else if (step == QLatin1String("clear")) {
            QTest::keyClick(text, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(text, Qt::Key_Delete);
            QVERIFY(text->text().isEmpty());
        } else if (step.startsWith(QLatin1String("type:"))) {
            typeText(text, step.mid(5));
        }
    }
    if (!edit.isEmpty())
        QCOMPARE(entry->name_changed(), qint16(1));

    if (save)
        clickSave(entry);
    else
        entry->close();

    QVERIFY(!nav.isLoaded(Role::NameEntry));
    auto *main = nav.windowAs<MainWindow>(Role::Main);
    QVERIFY(main);
    QVERIFY(main->isVisible());
    QVERIFY(main->isEnabled());
    QCOMPARE(main->nameLine(), line);
    QCOMPARE(read_setting(kSectionAlbumData, key), after);
    QVERIFY(!nav.isLoaded(Role::Wait));
    QVERIFY(fake->shown.isEmpty());
}

void TestReadfrm6::opening_data()
{
    QTest::addColumn<QString>("working"); // what lies at the working image path
    QTest::addColumn<bool>("source"); // the source photo exists
    QTest::addColumn<QColor>("shown"); // invalid: empty picture

    const QColor red(220, 30, 30), blue(30, 30, 220);
    QTest::newRow("working image first") << QStringLiteral("red") << true << red;
    QTest::newRow("source when the working image is gone") << QString() << true << blue;
    QTest::newRow("source when the working image is unreadable") << QStringLiteral("garbage") << true << blue;
    QTest::newRow("neither") << QString() << false << QColor();
}

void TestReadfrm6::opening()
{
    QFETCH(QString, working);
    QFETCH(bool, source);
    QFETCH(QColor, shown);
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    auto &nav = Navigator::instance();
    const QString sourcePath = env.home() + QStringLiteral("/Pictures/") + kTitle;
    QVERIFY(test::storePhoto(sourcePath, kTitle));
    if (source)
        QVERIFY(test::writeSolidPng(sourcePath, QColor(30, 30, 220)));
    const QString workingPath = env.home() + QStringLiteral("/photo2/") + kTitle;
    if (working == QLatin1String("red"))
        QVERIFY(test::writeSolidPng(workingPath, QColor(220, 30, 30)));
    else if (working == QLatin1String("garbage"))
        QVERIFY(test::writeBytes(workingPath, QByteArray(2000, '\x01')));

    QVERIFY(nav.open(Role::Main));
    nav.showWait();
    auto *entry = qobject_cast<NameWindow *>(nav.open(Role::NameEntry));
    QVERIFY(entry);
    QVERIFY(!nav.isLoaded(Role::Main));
    QVERIFY(!nav.isLoaded(Role::Wait));
    QVERIFY(QTest::qWaitForWindowExposed(entry));
    QCOMPARE(entry->windowTitle(), sourcePath);
    QCOMPARE(textBox(entry)->geometry(), layout::rect(300, 100, 3015, 465));
    QCOMPARE(entry->size(), QSize(layout::px(3825), layout::px(5480)));

    // A file without a thumbnail is decoded on a worker.
    finishBackgroundWork();
    auto *box = entry->findChild<PictureBox *>(QStringLiteral("Image1"));
    QCOMPARE(box->hasPicture(), shown.isValid());
    if (shown.isValid()) {
        const QColor c = pictureColour(entry);
        QVERIFY2(qAbs(c.red() - shown.red()) < 20 && qAbs(c.blue() - shown.blue()) < 20, qPrintable(c.name()));
    }
    QVERIFY(fake->shown.isEmpty());
}

void TestReadfrm6::failedWriteKeepsTheName()
{
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    auto &nav = Navigator::instance();
    NameWindow *entry = openNameEntry();
    QVERIFY(entry);
    QVERIFY(QTest::qWaitForWindowExposed(entry));
    QLineEdit *text = textBox(entry);
    text->setText(QStringLiteral("山田　花子"));

    // The store's folder is blocked by a plain file: the write fails.
    QVERIFY(test::writeBytes(env.home() + QStringLiteral("/blocker"), QByteArrayLiteral("x")));
    setSettingsFile(env.home() + QStringLiteral("/blocker/settings.json"));
    clickSave(entry);
    QCOMPARE(fake->shown.size(), 1);
    QCOMPARE(fake->shown.first(), (test::FakePlatform::Shown{true, QStringLiteral("設定の保存に失敗しました。")}));
    QVERIFY(nav.isLoaded(Role::NameEntry));
    QVERIFY(entry->isVisible());
    QCOMPARE(text->text(), QStringLiteral("山田　花子"));
    QVERIFY(!nav.isLoaded(Role::Main));
    QVERIFY(!nav.isLoaded(Role::Wait));

    // Once the store can be written again, the same press stores the name.
    setSettingsFile(SettingsStore::defaultFilePath());
    clickSave(entry);
    QVERIFY(!nav.isLoaded(Role::NameEntry));
    QCOMPARE(read_setting(kSectionAlbumData, env.home() + QStringLiteral("/photo2/ERR")), QStringLiteral("山田　花子"));
    QCOMPARE(nav.windowAs<MainWindow>(Role::Main)->nameLine(), QStringLiteral("山田　花子"));
    QCOMPARE(fake->shown.size(), 1);
}

void TestReadfrm6::nameOfAnyLength()
{
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    QVERIFY(test::storePhoto(QStringLiteral("/media/card/") + kTitle, kTitle));
    NameWindow *entry = openNameEntry();
    QVERIFY(entry);
    const QString name = QString(40000, QChar(u'名')) + QStringLiteral(":\\/\"{}");
    textBox(entry)->setText(name);
    clickSave(entry);
    QCOMPARE(read_setting(kSectionAlbumData, working_image_path(kTitle)), name);
    QCOMPARE(Navigator::instance().windowAs<MainWindow>(Role::Main)->nameLine(), name);
}

QTEST_MAIN(TestReadfrm6)
#include "test_readfrm6.moc"
