#include "print/printwindow.h"

#include <QCheckBox>
#include <QPushButton>

#include "app/controls.h"
#include "app/layout.h"
#include "app/paths.h"
#include "app/platform.h"
#include "app/settings.h"
#include "imaging/display.h"
#include "imaging/files.h"
#include "print/printrun.h"
#include "print/sheets.h"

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
    {"ImgKitDisp(0)", 2520, 2880, 2295, 2295},
    {"ImgKitDisp(1)", 480, 3120, 1605, 2070},
    {"ImgKitDisp(2)", 4920, 240, 1380, 1830},
    {"ImgKitDisp(3)", 2760, 480, 1155, 1605},
    {"ImgKitDisp(4)", 480, 720, 1155, 1380},
};

// Check1..Check5, with the caption of the size each chooses.
struct BoxPlace
{
    Place place;
    const char16_t *caption;
};
constexpr BoxPlace kBoxPlaces[5] = {
    {{"Check1", 360, 2280, 1455, 375}, u"３＊２．５"},
    {{"Check2", 2640, 2280, 1455, 375}, u"３．５＊２．５"},
    {{"Check3", 4800, 2280, 1575, 375}, u"４＊３"},
    {{"Check4", 480, 5400, 1455, 375}, u"４．５＊３．５"},
    {{"Check5", 2880, 5400, 1575, 375}, u"５＊５"},
};

// The oval frame drawn around each box reaches this far beyond it (twips).
constexpr int kOvalMarginX = 120;
constexpr int kOvalMarginY = 60;

} // namespace

PrintWindow::PrintWindow(QWidget *parent)
    : AppWindow(Role::PrintBySize, parent)
{
    setObjectName(QStringLiteral("Form3"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    layout::setColours(this, layout::kWindowGrey);
    layout::setClientSize(this, 6810, 5985);
    layout::moveOnScreen(this, 810, 330);
    buildControls();

    setWindowTitle(displayedName(read_setting(kSectionAlbumData, Navigator::instance().session().currentWorkingImagePath())));
    loadSizeImages();
}

void PrintWindow::buildControls()
{
    // Frames first: they lie behind the controls they surround.
    for (int i = 0; i < 5; ++i) {
        const Place &p = kBoxPlaces[i].place;
        const QByteArray name = "Shape" + QByteArray::number(i + 1);
        auto *oval = makeControl<Shape>(this, name.constData(), p.left - kOvalMarginX, p.top - kOvalMarginY,
                                        p.width + 2 * kOvalMarginX, p.height + 2 * kOvalMarginY);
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
        const BoxPlace &b = kBoxPlaces[i];
        auto *box = makeControl<CheckBox>(this, b.place.name, b.place.left, b.place.top, b.place.width,
                                           b.place.height);
        box->setText(QString::fromUtf16(b.caption));
        box->setFont(layout::font(9.75, true));
        layout::setColours(box, kBoxBack);
        connect(box, &QCheckBox::clicked, this, [this, i](bool ticked) { boxClicked(i, ticked); });
        m_boxes[std::size_t(i)] = box;
    }

    m_print = makeButton(this, "Command2", QStringLiteral("印刷"), 5280, 2880, 1335, 615, layout::font(12, true));
    auto *free = makeButton(this, "Command6", QStringLiteral("フリーサイズ印刷"), 5280, 3600, 1335, 615, layout::font(9.75, true));
    auto *all = makeButton(this, "Command3", QStringLiteral("全てのサイズ印刷"), 4920, 4320, 1695, 615, layout::font(9, true));
    m_finish = makeButton(this, "Command1", QStringLiteral("終了"), 5280, 5160, 1335, 615, layout::font(12, true));
    connect(m_print, &QPushButton::clicked, this, &PrintWindow::printOneSize);
    connect(free, &QPushButton::clicked, this, &PrintWindow::freeSize);
    connect(all, &QPushButton::clicked, this, &PrintWindow::printAllSizes);
    connect(m_finish, &QPushButton::clicked, this, &PrintWindow::close);

    m_panel = makeControl<QWidget>(this, "pnl_wait", 1440, 5040, 1815, 855);
    layout::setColours(m_panel, kFrameBlue);
    auto *label = makeControl<Label>(m_panel, "Label6", -240, 240, 2355, 315);
    label->setText(QStringLiteral("［印刷中］"));
    label->setFont(layout::font(12, true, layout::kMincho));
    label->setForeColour(Qt::white);
    label->setBackColour(QColor());
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_panel->hide();
}

void PrintWindow::loadSizeImages()
{
    // Each size on its own: a missing one leaves only its own display empty.
    m_missingReported = false;
    for (m_loadIndex = 0; m_loadIndex < 5; ++m_loadIndex) {
        m_displays[std::size_t(m_loadIndex)]->clear();
        setEnabled(false);
        setCursor(Qt::WaitCursor);
        imageLoad(Navigator::instance().session().sizeImagePath(kSizeCodes[m_loadIndex]));
    }
    unsetCursor();
    setEnabled(true);
}

void PrintWindow::imageLoad(const QString &path)
{
    auto image = imaging::loadImage(path);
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
}

void PrintWindow::printOneSize()
{
    const SingleSize *chosen = nullptr;
    QString caption;
    for (std::size_t i = 0; i < kSingleSizes.size() && !chosen; ++i) {
        if (m_boxes[i]->isChecked()) {
            chosen = &kSingleSizes[i];
            caption = QString::fromUtf16(kBoxPlaces[i].caption);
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

void PrintWindow::freeSize()
{
    close();
    Navigator::instance().open(Role::FreeSizeEntry);
}

void PrintWindow::closing()
{
    Navigator &nav = Navigator::instance();
    nav.close(Role::Help);
    nav.close(Role::NameEntry);
    if (AppWindow *main = nav.open(Role::Main))
        main->setEnabled(true);
}

} // namespace pictra::print
