#include "print/printwindow.h"

#include "app/caption.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <new>
#include <optional>

#include "app/background.h"
#include "app/checkpanel.h"
#include "app/checks.h"
#include "app/controls.h"
#include "app/headsize.h"
#include "app/layout.h"
#include "app/paths.h"
#include "app/platform.h"
#include "app/settings.h"
#include "face/landmarks.h"
#include "imaging/display.h"
#include "imaging/files.h"
#include "print/previewwindow.h"
#include "print/printrun.h"
#include "print/sheets.h"
#include "print/storesheet.h"

namespace pictra::print {

namespace {

const QString kNotLoaded = QStringLiteral("読み込み設定していません。「読み込み」してください");
const QString kNoSize = QStringLiteral("サイズが選択されていません");
// A size (its caption) whose image is missing; the set-up makes the five size images.
const QString kSizeMissing = QStringLiteral("「%1」の画像がありません。メイン画面の「設定」で作成してください");
const QString kNoSizeImages = QStringLiteral("印刷する画像がありません。メイン画面の「設定」で作成してください");

constexpr QColor kBoxBack = layout::vb(0x00FFC0C0);
constexpr QColor kFrameBlue = layout::vb(0x00FF0000);

// Twips: left, top, width, height.
struct Place
{
    const char *name;
    int left, top, width, height;
};

// By display index (A..E).
constexpr Place kDisplayPlaces[5] = {
    {"ImgKitDisp(0)", 2520, 2880, 2295, 2295}, {"ImgKitDisp(1)", 480, 3120, 1605, 2070},
    {"ImgKitDisp(2)", 4920, 240, 1380, 1830},  {"ImgKitDisp(3)", 2760, 480, 1155, 1605},
    {"ImgKitDisp(4)", 480, 720, 1155, 1380},
};

// Check1..Check5; each chooses kSingleSizes[i] and shows its caption.
constexpr Place kBoxPlaces[5] = {
    {"Check1", 360, 2280, 1455, 375}, {"Check2", 2640, 2280, 1455, 375}, {"Check3", 4800, 2280, 1575, 375},
    {"Check4", 480, 5400, 1455, 375}, {"Check5", 2880, 5400, 1575, 375},
};

// The oval frame drawn around each box reaches this far beyond it (twips). The box's
// colour fills the oval, and the box itself is drawn without a background, so that its
// corners, which reach past the oval, do not cover the outline.
constexpr int kOvalMarginX = 120;
constexpr int kOvalMarginY = 60;

// The band of our own controls right of the table's window (twips).
constexpr int kBandLeft = 6930;
constexpr int kBandWidth = 4620;
// The store sheet's controls lie this far above their first place, under the previews.
constexpr int kSheetShift = 2460;
// The checks of the photo, right of the band.
constexpr int kChecksLeft = kBandLeft + kBandWidth + 120;
constexpr int kChecksWidth = 5520;
constexpr int kClientWidth = kChecksLeft + kChecksWidth + 120;

const QString kSheetNote = QStringLiteral("マルチコピー機の「写真プリント」で同じ用紙（L判・2L判）に印刷します。"
                                          "目盛りが 50 mm あるか定規で確かめてください。");

} // namespace

PrintWindow::PrintWindow(const OpenArgs &args, PhotoLoader load, QWidget *parent)
    : AppWindow(Role::PrintBySize, parent)
    , m_session(args.session())
    , m_opening(args.settings())
    , m_load(std::move(load))
    , m_file(std::make_shared<imaging::FileControl>())
{
    if (!m_load)
        m_load = [file = m_file](const QString &path) { return file->load(path); };
    setObjectName(QStringLiteral("Form3"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    layout::setColours(this, layout::kWindowGrey);
    // The layout table's 6810 x 5985, and a band of our own controls on the right.
    layout::setClientSize(this, kClientWidth, 5985);
    layout::moveOnScreen(this, 810, 330);
    buildControls();
    buildOwnControls();

    setCaption(this, displayedName(m_session.storedName(m_opening)));
    loadSizeImages();
}

PrintWindow::~PrintWindow()
{
    // Reads still running end by themselves: they hold nothing of the window; queued ones
    // are dropped. A sheet being written is written whole.
    m_file->requestAbort();
    m_reads.stopAll(false);
}

void PrintWindow::buildControls()
{
    // Frames first: they lie behind the controls they surround.
    for (int i = 0; i < 5; ++i) {
        const Place &p = kBoxPlaces[i];
        const QByteArray name = "Shape" + QByteArray::number(i + 1);
        auto *oval = makeControl<Shape>(this, name.constData(), p.left - kOvalMarginX, p.top - kOvalMarginY,
                                        p.width + 2 * kOvalMarginX, p.height + 2 * kOvalMarginY);
        oval->setFillColour(kBoxBack);
        oval->setKind(Shape::Kind::Oval);
        oval->setBorderColour(kFrameBlue);
    }
    auto *round = makeControl<Shape>(this, "Shape6", 5160, 2760, 1575, 2295);
    round->setKind(Shape::Kind::RoundedRectangle);
    round->setBorderColour(kFrameBlue);

    for (int i = 0; i < 5; ++i) {
        const Place &p = kDisplayPlaces[i];
        auto *d = makeControl<imaging::ImageDisplay>(this, p.name, p.left, p.top, p.width, p.height);
        d->setBackColour(layout::kWindowGrey);
        m_displays[std::size_t(i)] = d;
    }

    for (int i = 0; i < 5; ++i) {
        const Place &b = kBoxPlaces[i];
        const QString caption = QString::fromUtf16(kSingleSizes[std::size_t(i)].caption);
        // The size's name, in the box's place while the box is hidden.
        const QByteArray sizeName = "sizeName" + QByteArray::number(i + 1);
        auto *name = makeControl<Label>(this, sizeName.constData(), b.left, b.top, b.width, b.height);
        name->setFont(layout::font(9.75, true));
        name->setBackColour(QColor());
        name->setAlignment(Qt::AlignCenter);
        name->setText(caption);
        name->setEnabled(false);
        name->hide();
        m_sizeNames[std::size_t(i)] = name;

        auto *box = makeControl<CheckBox>(this, b.name, b.left, b.top, b.width, b.height);
        box->setText(caption);
        box->setFont(layout::font(9.75, true));
        // The oval behind it carries the box's colour.
        layout::setColours(box, kBoxBack);
        box->setAutoFillBackground(false);
        connect(box, &QCheckBox::clicked, this, [this, i](bool ticked) { boxClicked(i, ticked); });
        m_boxes[std::size_t(i)] = box;
    }

    m_print = makeButton(this, "Command2", QStringLiteral("印刷"), 5280, 2880, 1335, 615, layout::font(12, true));
    auto *free = makeButton(this, "Command6", QStringLiteral("フリーサイズ印刷"), 5280, 3600, 1335, 615,
                            layout::font(9.75, true));
    auto *all =
        makeButton(this, "Command3", QStringLiteral("全てのサイズ印刷"), 4920, 4320, 1695, 615, layout::font(9, true));
    m_finish = makeButton(this, "Command1", QStringLiteral("終了"), 5280, 5160, 1335, 615, layout::font(12, true));
    connect(m_print, &QPushButton::clicked, this, &PrintWindow::printOneSize);
    connect(free, &QPushButton::clicked, this, &PrintWindow::freeSize);
    connect(all, &QPushButton::clicked, this, &PrintWindow::printAllSizes);
    connect(m_finish, &QPushButton::clicked, this, &PrintWindow::close);

    m_panel = makePrintingPanel(this, 1440, 5040, -240, 2355);
}

void PrintWindow::loadSizeImages()
{
    m_missingReported = false;
    for (imaging::ImageDisplay *d : m_displays)
        d->clear();
    setEnabled(false);
    setCursor(Qt::WaitCursor);
    m_loading = true;

    struct Read
    {
        std::array<std::optional<imaging::Result<QImage>>, 5> images;
        QSize photo;
    };
    auto read = std::make_shared<Read>();
    const PhotoSession &session = m_session;
    std::array<QString, 5> paths;
    for (std::size_t i = 0; i < paths.size(); ++i)
        paths[i] = session.sizeImagePath(kSizeCodes[i]);
    m_reads.add(runInBackground(
        this,
        [read, paths, working = session.currentWorkingImagePath(), load = m_load, abort = m_file] {
            for (std::size_t i = 0; i < paths.size() && !abort->abortRequested(); ++i) {
                try {
                    read->images[i] = load(paths[i]);
                } catch (const std::bad_alloc &) {
                    read->images[i] = imaging::Result<QImage>(imaging::Failure{QStringLiteral("out of memory")});
                }
            }
            // The crops were cut from the working image: its size tells where white fills them.
            read->photo = QImageReader(working).size();
        },
        [this, read] {
            // Each size on its own: a missing one leaves only its own display empty.
            for (m_loadIndex = 0; m_loadIndex < 5; ++m_loadIndex) {
                auto &image = read->images[std::size_t(m_loadIndex)];
                imageLoad(image ? std::move(*image) : imaging::Result<QImage>(imaging::Failure{}));
            }
            m_loading = false;
            unsetCursor();
            setEnabled(true);
            // Disabled while it was shown, the window took no focus: the first control
            // takes it, as at a showing.
            if (isActiveWindow() && (!focusWidget() || focusWidget() == this))
                focusNextChild();
            showChecks(read->photo);
        }));
}

void PrintWindow::imageLoad(imaging::Result<QImage> image)
{
    if (!image) {
        // One message for the opening, however many sizes are missing.
        if (!m_missingReported)
            platform().alert(this, kNotLoaded);
        m_missingReported = true;
        return;
    }
    m_displays[std::size_t(m_loadIndex)]->setImage(std::move(image).value());
    image_display();
}

void PrintWindow::image_display()
{
    if (!m_displays[std::size_t(m_loadIndex)]->hasImage())
        platform().alert(this, kShowFailed);
}

void PrintWindow::boxClicked(int box, bool ticked)
{
    for (int i = 0; i < 5; ++i) {
        if (i != box)
            m_boxes[std::size_t(i)]->setVisible(!ticked);
    }
    m_boxes[std::size_t(box)]->setVisible(true);
    for (std::size_t i = 0; i < m_boxes.size(); ++i)
        m_sizeNames[i]->setVisible(m_boxes[i]->isHidden());
}

void PrintWindow::printOneSize()
{
    const SingleSize *chosen = nullptr;
    QString caption;
    for (std::size_t i = 0; i < kSingleSizes.size() && !chosen; ++i) {
        if (m_boxes[i]->isChecked()) {
            chosen = &kSingleSizes[i];
            caption = QString::fromUtf16(chosen->caption);
        }
    }
    if (!chosen) {
        platform().message(this, kNoSize);
        return;
    }

    m_printDisplayIndex = qint16(chosen->displayIndex);
    const RunEnd end = image_print(this, m_panel, m_displays[std::size_t(m_printDisplayIndex)]->image(),
                                   gridLayoutOf(*chosen), kSizeMissing.arg(caption));
    // The job text is set once a printer was chosen; the all-sizes sheet keeps it.
    if (end == RunEnd::Printed || end == RunEnd::Failed)
        m_jobText = kGridJobText;
    m_print->show();
    m_finish->show();
}

void PrintWindow::printAllSizes()
{
    std::array<QImage, 5> images;
    for (std::size_t i = 0; i < images.size(); ++i)
        images[i] = m_displays[i]->image();
    runPrint(this, m_panel, allSizesSheet(images, m_jobText), kNoSizeImages);
}

const SingleSize *PrintWindow::tickedSize(QString *caption) const
{
    for (std::size_t i = 0; i < kSingleSizes.size(); ++i) {
        if (m_boxes[i]->isChecked()) {
            *caption = QString::fromUtf16(kSingleSizes[i].caption);
            return &kSingleSizes[i];
        }
    }
    return nullptr;
}

void PrintWindow::buildOwnControls()
{
    const QFont small = layout::font(9);
    auto *one = makeButton(this, "previewOneSize", QStringLiteral("印刷プレビュー"), kBandLeft, 240, 2220, 495,
                           layout::font(9.75, true));
    auto *all = makeButton(this, "previewAllSizes", QStringLiteral("全てのサイズのプレビュー"), kBandLeft + 2340, 240,
                           2280, 495, layout::font(9.75, true));
    connect(one, &QPushButton::clicked, this, &PrintWindow::previewOneSize);
    connect(all, &QPushButton::clicked, this, &PrintWindow::previewAllSizes);

    m_checksTitle = makeControl<Label>(this, "checksTitle", kChecksLeft, 240, kChecksWidth, 300);
    m_checksTitle->setFont(layout::font(9, true));
    m_checksTitle->setBackColour(QColor());
    m_checks = makeControl<CheckPanel>(this, "checkPanel", kChecksLeft, 570, kChecksWidth, 5295);

    auto *sheetTitle = makeControl<Label>(this, "storeSheetTitle", kBandLeft, 3300 - kSheetShift, kBandWidth, 300);
    sheetTitle->setText(QStringLiteral("コンビニ印刷用の画像（JPEG）"));
    sheetTitle->setFont(layout::font(9, true));
    sheetTitle->setBackColour(QColor());
    m_sheetPaper = makeControl<QComboBox>(this, "storeSheetPaper", kBandLeft, 3600 - kSheetShift, 2100, 345);
    for (const StorePaper &paper : kStorePapers)
        m_sheetPaper->addItem(QStringLiteral("%1 %2×%3 mm")
                                  .arg(QString::fromUtf16(paper.name))
                                  .arg(paper.width / 10)
                                  .arg(paper.height / 10));
    m_sheetDpi = makeControl<QComboBox>(this, "storeSheetDpi", kBandLeft + 2220, 3600 - kSheetShift, 1200, 345);
    for (int dpi : kStoreDpis)
        m_sheetDpi->addItem(QStringLiteral("%1 dpi").arg(dpi));
    for (QComboBox *c : {m_sheetPaper, m_sheetDpi})
        c->setFont(small);
    for (int i = 0; i < 5; ++i) {
        const int left = kBandLeft + i * 924;
        const QByteArray captionName = "storeSheetCaption" + QByteArray(1, char('A' + i));
        auto *caption = makeControl<Label>(this, captionName.constData(), left, 4020 - kSheetShift, 900, 255);
        caption->setText(QString::fromUtf16(kSizes[i].caption));
        caption->setFont(layout::font(7.5));
        caption->setBackColour(QColor());
        const QByteArray name = "storeSheetCopies" + QByteArray(1, char('A' + i));
        auto *copies = makeControl<QSpinBox>(this, name.constData(), left, 4275 - kSheetShift, 840, 345);
        copies->setRange(0, 99);
        copies->setFont(small);
        m_sheetCopies[std::size_t(i)] = copies;
    }
    m_sheetFolder =
        makeControl<QLineEdit>(this, "storeSheetFolder", kBandLeft, 4695 - kSheetShift, kBandWidth - 780, 345);
    m_sheetFolder->setText(defaultSheetFolder());
    m_sheetFolder->setFont(small);
    auto *pick = makeButton(this, "storeSheetChooseFolder", QStringLiteral("参照"), kBandLeft + kBandWidth - 720,
                            4695 - kSheetShift, 720, 345, small);
    connect(pick, &QPushButton::clicked, this, &PrintWindow::chooseSheetFolder);
    auto *write = makeButton(this, "storeSheetExport", QStringLiteral("画像を書き出す"), kBandLeft, 5115 - kSheetShift,
                             1500, 420, layout::font(9.75, true));
    connect(write, &QPushButton::clicked, this, &PrintWindow::exportStoreSheet);
    auto *note =
        makeControl<Label>(this, "storeSheetNote", kBandLeft + 1560, 5100 - kSheetShift, kBandWidth - 1560, 840);
    note->setText(kSheetNote);
    note->setFont(small);
    note->setBackColour(QColor());
}

void PrintWindow::showChecks(QSize photo)
{
    const Document document = storedDocument(m_opening);
    m_checksTitle->setText(QStringLiteral("写真の確認（") + QString::fromUtf16(documentInfo(document).name)
                           + QStringLiteral("）"));
    const std::optional<HeadMarks> marks = headMarksOf(m_session.landmarks);
    if (!marks) {
        m_checks->showNote(QStringLiteral("顔の目印が保存されていません"));
        return;
    }
    const QString working = m_session.currentWorkingImagePath();
    m_checks->setChecks(sizeChecks(*marks, storedPhotoArea(m_opening, working, photo), document),
                        QStringLiteral("顔を調べています…"));
    struct Found
    {
        std::vector<Check> checks;
        bool face = false;
    };
    auto found = std::make_shared<Found>();
    m_checking = true;
    // The face's checks read the working image, where the marks were set.
    runInBackground(
        this,
        [found, marks, document, working, settings = m_opening] {
            try {
                auto image = imaging::loadImage(working);
                if (!image)
                    return;
                const auto detector = face::Detector::load(face::Detector::modelPath());
                const auto face = detector ? detector->detect(*image) : std::nullopt;
                found->face = face.has_value();
                found->checks = runChecks(*image, marks, face ? std::optional<FacePoints>(face->points) : std::nullopt,
                                          document, storedPhotoArea(settings, working, image->size()));
            } catch (const std::bad_alloc &) {
                found->checks.clear();
            }
        },
        [this, found] {
            m_checking = false;
            if (found->checks.empty())
                m_checks->setChecks(m_checks->checks(),
                                    QStringLiteral("作業画像を読み込めないため、顔は確かめられません"));
            else
                m_checks->setChecks(found->checks, found->face
                                                       ? QString()
                                                       : QStringLiteral("顔が見つからないため、顔は確かめられません"));
        });
}

void PrintWindow::previewOneSize()
{
    QString caption;
    const SingleSize *chosen = tickedSize(&caption);
    if (!chosen) {
        platform().message(this, kNoSize);
        return;
    }
    const QImage &image = m_displays[std::size_t(chosen->displayIndex)]->image();
    if (image.isNull()) {
        platform().message(this, kSizeMissing.arg(caption));
        return;
    }
    PreviewWindow::show(this, gridSheet(gridLayoutOf(*chosen), image, kGridJobText), [this] { printOneSize(); });
}

void PrintWindow::previewAllSizes()
{
    std::array<QImage, 5> images;
    for (std::size_t i = 0; i < images.size(); ++i)
        images[i] = m_displays[i]->image();
    const Sheet sheet = allSizesSheet(images, m_jobText);
    if (printsNothing(sheet)) {
        platform().message(this, kNoSizeImages);
        return;
    }
    PreviewWindow::show(this, sheet, [this] { printAllSizes(); });
}

void PrintWindow::chooseSheetFolder()
{
    if (auto folder = platform().chooseFolder(this, m_sheetFolder->text()))
        m_sheetFolder->setText(*folder);
}

QString PrintWindow::storeSheetPath() const
{
    const StorePaper &paper = kStorePapers[std::size_t(std::max(0, m_sheetPaper->currentIndex()))];
    const int dpi = kStoreDpis[std::size_t(std::max(0, m_sheetDpi->currentIndex()))];
    QString base = QFileInfo(m_session.title).completeBaseName();
    if (base.isEmpty() || base == kNotSet)
        base = QStringLiteral("photo");
    return QDir(m_sheetFolder->text().trimmed())
        .filePath(QStringLiteral("%1_%2_%3dpi.jpg").arg(base, QLatin1String(paper.key)).arg(dpi));
}

void PrintWindow::exportStoreSheet()
{
    StoreCopies copies{};
    int total = 0;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        copies[i] = m_sheetCopies[i]->value();
        total += copies[i];
    }
    if (total == 0) {
        platform().message(this, QStringLiteral("枚数が指定されていません"));
        return;
    }
    std::array<QImage, 5> images;
    for (std::size_t i = 0; i < images.size(); ++i) {
        images[i] = m_displays[i]->image();
        if (copies[i] > 0 && images[i].isNull()) {
            platform().message(this, kSizeMissing.arg(QString::fromUtf16(kSizes[i].caption)));
            return;
        }
    }
    const QString folder = m_sheetFolder->text().trimmed();
    // The offered folder is made on first use; a folder the user typed must exist.
    if (QDir::cleanPath(folder) == QDir::cleanPath(defaultSheetFolder()))
        QDir().mkpath(folder);
    const QString path = storeSheetPath();
    const StorePaper &paper = kStorePapers[std::size_t(std::max(0, m_sheetPaper->currentIndex()))];
    const int dpi = kStoreDpis[std::size_t(std::max(0, m_sheetDpi->currentIndex()))];
    // Laid out and written on a worker, the window disabled meanwhile; closed before the
    // file is written, the window goes and the file is still written whole.
    setEnabled(false);
    setCursor(Qt::WaitCursor);
    auto written = std::make_shared<std::optional<imaging::Result<void>>>();
    m_writes.add(runInBackground(
        this,
        [written, paper, dpi, copies, images, path] {
            try {
                written->emplace(print::exportStoreSheet(paper, dpi, copies, images, path));
            } catch (const std::bad_alloc &) {
                written->emplace(imaging::Failure{QStringLiteral("out of memory")});
            }
        },
        [this, written, path] {
            unsetCursor();
            setEnabled(true);
            if (!*written || !**written) {
                const QString reason = *written ? (*written)->failure().reason : QString();
                platform().alert(this, QStringLiteral("画像を書き出せませんでした。") + u'\n' + reason);
                return;
            }
            platform().message(this, QStringLiteral("書き出しました: ") + QDir::toNativeSeparators(path) + u'\n'
                                         + kSheetNote);
        }));
}

void PrintWindow::freeSize()
{
    close();
    Navigator::instance().open(Role::FreeSizeEntry, m_session);
}

void PrintWindow::closing()
{
    Navigator &nav = Navigator::instance();
    nav.close(Role::Help);
    nav.close(Role::NameEntry);
    if (AppWindow *main = nav.open(Role::Main, m_session))
        main->setEnabled(true);
}

} // namespace pictra::print
