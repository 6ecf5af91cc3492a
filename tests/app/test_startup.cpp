// Start-up on the desktop: Qt's Japanese texts in the system dialogs, the folder the
// photo dialog opens in, the face Japanese in the default font comes from, and the
// command line.
#include "app/layout.h"
#include "app/platform.h"
#include "app/settings.h"
#include "app/startup.h"
#include "imaging/files.h"

#include "testenvironment.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>

using namespace pictra;

namespace {

QString buttonText(QWidget *dialog, QDialogButtonBox::StandardButton which)
{
    const auto boxes = dialog->findChildren<QDialogButtonBox *>();
    for (QDialogButtonBox *box : boxes) {
        if (QPushButton *button = box->button(which))
            return button->text();
    }
    return QStringLiteral("(no such button)");
}

std::unique_ptr<QFileDialog> widgetPhotoDialog()
{
    auto dialog = makePhotoDialog(nullptr, imaging::photoFileFilter());
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    return dialog;
}

// The faces text is set in with font, one per run, in order.
QStringList facesOf(const QString &text, const QFont &font)
{
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QStringList faces;
    const auto runs = layout.glyphRuns();
    for (const QGlyphRun &run : runs)
        faces << run.rawFont().familyName();
    return faces;
}

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void missingTranslationsFallBackQuietly();
    void systemDialogsSpeakJapanese_data();
    void systemDialogsSpeakJapanese();
    void leftoverEnglishIsJapanese_data();
    void leftoverEnglishIsJapanese();
    void photoDialogHasAProportionalFont();
    void defaultFontSetsJapaneseInTheDesignFace_data();
    void defaultFontSetsJapaneseInTheDesignFace();
    void photoDialogFolder_data();
    void photoDialogFolder();
    void startArguments_data();
    void startArguments();
};

void TestStartup::missingTranslationsFallBackQuietly()
{
    test::TestEnvironment env;
    const QString before = buttonText(widgetPhotoDialog().get(), QDialogButtonBox::Cancel);
    QTemporaryDir empty;
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    QVERIFY(!installQtTranslations(empty.path()));
    QVERIFY(!installQtTranslations(empty.path() + QStringLiteral("/missing")));
    QCOMPARE(buttonText(widgetPhotoDialog().get(), QDialogButtonBox::Cancel), before);
}

void TestStartup::systemDialogsSpeakJapanese_data()
{
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QDialogButtonBox::StandardButton>("button");
    QTest::addColumn<QString>("text");
    QTest::newRow("photo dialog, cancel") << "file" << QDialogButtonBox::Cancel << "キャンセル";
    QTest::newRow("photo dialog, open") << "file" << QDialogButtonBox::Open << "開く(&O)";
    QTest::newRow("printer dialog, cancel") << "print" << QDialogButtonBox::Cancel << "キャンセル";
}

void TestStartup::systemDialogsSpeakJapanese()
{
    QFETCH(QString, dialog);
    QFETCH(QDialogButtonBox::StandardButton, button);
    QFETCH(QString, text);
    test::TestEnvironment env;
    // Loaded whatever the locale.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    setUpDesktop();
    QLocale::setDefault(QLocale::system());

    if (dialog == QLatin1String("file")) {
        QCOMPARE(buttonText(widgetPhotoDialog().get(), button), text);
    } else {
        QPrinter printer;
        QPrintDialog print(&printer);
        QCOMPARE(buttonText(&print, button), text);
    }
}

void TestStartup::leftoverEnglishIsJapanese_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("text");
    QTest::newRow("photo dialog, a folder's type") << "folder type"
                                                   << "フォルダ";
    QTest::newRow("printer dialog, page range") << "pages"
                                                << "ページ指定";
}

void TestStartup::leftoverEnglishIsJapanese()
{
    QFETCH(QString, where);
    QFETCH(QString, text);
    test::TestEnvironment env;
    setUpDesktop();
    if (where == QLatin1String("folder type")) {
        // The type column of the dialog's file list.
        QVERIFY(QDir(env.home()).mkpath(QStringLiteral("sub")));
        QFileSystemModel model;
        const QModelIndex root = model.setRootPath(env.home());
        QTRY_VERIFY(model.rowCount(root) > 0);
        const QModelIndex sub = model.index(env.home() + QStringLiteral("/sub"), 2);
        QCOMPARE(model.data(sub).toString(), text);
    } else {
        QPrinter printer;
        QPrintDialog print(&printer);
        auto *pages = print.findChild<QRadioButton *>(QStringLiteral("pagesRadioButton"));
        QVERIFY(pages);
        QCOMPARE(pages->text(), text);
    }
}

void TestStartup::photoDialogHasAProportionalFont()
{
    test::TestEnvironment env;
    const auto dialog = widgetPhotoDialog();
    const QFontInfo info(dialog->font());
    QVERIFY2(!info.fixedPitch(), qPrintable(info.family()));
    QCOMPARE(info.family(), QStringLiteral("Noto Sans CJK JP"));
    QCOMPARE(dialog->font().pointSizeF(), QApplication::font().pointSizeF());
}

void TestStartup::defaultFontSetsJapaneseInTheDesignFace_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("japanese");
    QTest::newRow("kanji and kana") << QStringLiteral("写真の確認") << true;
    QTest::newRow("full-width signs") << QStringLiteral("＊（）") << true;
    QTest::newRow("latin") << QStringLiteral("Photo 3.5 mm") << false;
}

// Japanese in the default font (tips, text measured before a window sets its own font)
// is set in the design font's face, not in a second Japanese face the system would pick;
// Latin text keeps the default font's face.
void TestStartup::defaultFontSetsJapaneseInTheDesignFace()
{
    QFETCH(QString, text);
    QFETCH(bool, japanese);
    const QFont before = QGuiApplication::font();
    const QStringList latinBefore = facesOf(text, before);
    layout::installFontSubstitutes();
    layout::installFontSubstitutes(); // once is what counts
    const QFont after = QGuiApplication::font();
    QGuiApplication::setFont(before);
    QCOMPARE(after.families().count(layout::kGothicFallback), 1);
    QCOMPARE(after.families().constFirst(), QFontInfo(before).family());
    const QStringList faces = facesOf(text, after);
    QVERIFY(!faces.isEmpty());
    if (japanese)
        QCOMPARE(faces, QStringList(faces.size(), layout::kGothicFallback));
    else
        QCOMPARE(faces, latinBefore);
}

void TestStartup::photoDialogFolder_data()
{
    QTest::addColumn<QString>("storedFile"); // "file" setting, relative to HOME; empty: not set
    QTest::addColumn<bool>("makeStoredFolder");
    QTest::addColumn<bool>("makePictures");
    QTest::addColumn<QString>("expected"); // relative to HOME; "" is HOME itself

    QTest::newRow("first use: Pictures") << "" << false << true << "Pictures";
    QTest::newRow("first use, no Pictures folder: home") << "" << false << false << "";
    QTest::newRow("last photo's folder") << "cards/DCIM/IMG_0001.JPG" << true << true << "cards/DCIM";
    QTest::newRow("last photo's folder gone: Pictures") << "cards/DCIM/IMG_0001.JPG" << false << true << "Pictures";
    QTest::newRow("stored name without a folder: Pictures") << "=IMG_0001.JPG" << false << true << "Pictures";
}

void TestStartup::photoDialogFolder()
{
    QFETCH(QString, storedFile);
    QFETCH(bool, makeStoredFolder);
    QFETCH(bool, makePictures);
    QFETCH(QString, expected);
    test::TestEnvironment env;
    const QDir home(env.home());
    if (makePictures)
        QVERIFY(home.mkpath(QStringLiteral("Pictures")));
    if (!storedFile.isEmpty()) {
        // "=name": stored as it is, not inside HOME.
        const QString value = storedFile.startsWith(u'=') ? storedFile.mid(1) : home.filePath(storedFile);
        if (makeStoredFolder)
            QVERIFY(QFileInfo(value).dir().mkpath(QStringLiteral(".")));
        QVERIFY(write_setting(kSectionAlbum, QStringLiteral("file"), value));
    }
    const QString want = QDir::cleanPath(expected.isEmpty() ? env.home() : home.filePath(expected));
    QCOMPARE(QDir::cleanPath(pictra::photoDialogFolder()), want);
    // The dialog the desktop shows opens there.
    QCOMPARE(QDir::cleanPath(widgetPhotoDialog()->directory().absolutePath()), want);
}

void TestStartup::startArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("understood");
    QTest::addColumn<QString>("photo"); // relative to the current folder; empty: none

    QTest::newRow("none") << QStringList{} << true << "";
    QTest::newRow("a photo from Open with")
        << QStringList{"/media/card/写真 1.jpg"} << true << "/media/card/写真 1.jpg";
    QTest::newRow("relative path made absolute") << QStringList{"me.jpg"} << true << "me.jpg";
    QTest::newRow("name starting with a dash after --") << QStringList{"--", "-me.jpg"} << true << "-me.jpg";
    QTest::newRow("unknown option") << QStringList{"--frobnicate"} << false << "";
    QTest::newRow("two photos") << QStringList{"a.jpg", "b.jpg"} << false << "";
}

void TestStartup::startArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, understood);
    QFETCH(QString, photo);
    const StartArguments start = parseStartArguments(QStringList{QStringLiteral("pictralite")} + arguments);
    QCOMPARE(start.understood, understood);
    QCOMPARE(start.photo.has_value(), !photo.isEmpty());
    if (start.photo)
        QCOMPARE(*start.photo, QDir::current().absoluteFilePath(photo));
}

QTEST_MAIN(TestStartup)
#include "test_startup.moc"
