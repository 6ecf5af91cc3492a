#include "wizard/markoverlay.h"

#include "imaging/display.h"

#include <QEvent>
#include <QPainter>

#include <cmath>

namespace pictra::wizard {

namespace {

// The marking steps' colours: the landmark name's red for placed marks, the heading's
// blue for proposals (&H000000FF&, &H00FF8080&).
const QColor kPlaced(0xff, 0x00, 0x00);
const QColor kProposed(0x80, 0x80, 0xff);
const QColor kHalo(255, 255, 255, 190);

} // namespace

MarkOverlay::MarkOverlay(imaging::ImageDisplay *display)
    : QWidget(display)
    , m_display(display)
{
    setObjectName(QStringLiteral("marks"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setGeometry(display->rect());
    display->installEventFilter(this);
}

QSize MarkOverlay::imageSize() const
{
    return m_display->hasImage() ? m_display->image().size() : QSize();
}

bool MarkOverlay::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parent() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return false;
}

void MarkOverlay::setMark(Line line, std::optional<int> value)
{
    m_marks[line] = value;
    update();
}

void MarkOverlay::clearMarks()
{
    for (auto &m : m_marks)
        m.reset();
    m_picked.reset();
    update();
}

void MarkOverlay::setProposal(Line line, std::optional<int> value)
{
    m_proposals[line] = value;
    update();
}

void MarkOverlay::clearProposals()
{
    for (auto &p : m_proposals)
        p.reset();
    update();
}

void MarkOverlay::setCrossHair(std::optional<QPoint> imagePixel)
{
    m_crossHair = imagePixel;
    update();
}

void MarkOverlay::setPicked(std::optional<Line> line)
{
    m_picked = line;
    update();
}

double MarkOverlay::widgetPosition(Line line, int value) const
{
    // The centre of the marked pixel.
    const QPointF p = imaging::imageToWidget(QPointF(value + 0.5, value + 0.5), imageSize(), size());
    return line == Nose ? p.x() : p.y();
}

int MarkOverlay::imageValue(Line line, QPointF widgetPoint) const
{
    const QPoint p = imaging::widgetToImage(widgetPoint, imageSize(), size());
    const int value = line == Nose ? p.x() : p.y();
    const int limit = (line == Nose ? imageSize().width() : imageSize().height()) - 1;
    return std::clamp(value, 0, std::max(0, limit));
}

std::optional<MarkOverlay::Line> MarkOverlay::lineAt(QPointF p, double tolerance) const
{
    std::optional<Line> best;
    double bestDistance = tolerance;
    for (Line line : {Head, Nose, Chin}) {
        if (!m_marks[line])
            continue;
        const double at = widgetPosition(line, *m_marks[line]);
        const double d = std::abs((line == Nose ? p.x() : p.y()) - at);
        if (d <= bestDistance) {
            bestDistance = d;
            best = line;
        }
    }
    return best;
}

void MarkOverlay::setFaceBoxes(std::vector<QRectF> boxes, std::optional<size_t> chosen)
{
    m_boxes = std::move(boxes);
    m_chosenBox = chosen;
    update();
}

void MarkOverlay::paintEvent(QPaintEvent *)
{
    const QSize imageSize = this->imageSize();
    const QRectF drawn = imaging::fitRect(imageSize, size());
    if (drawn.isEmpty())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, false);

    const auto draw = [&](Line line, int value, const QColor &colour, Qt::PenStyle style, bool picked) {
        const double at = widgetPosition(line, value);
        const QLineF l =
            line == Nose ? QLineF(at, drawn.top(), at, drawn.bottom()) : QLineF(drawn.left(), at, drawn.right(), at);
        p.setPen(QPen(kHalo, picked ? 5 : 3));
        p.drawLine(l);
        p.setPen(QPen(colour, picked ? 3 : 1, style));
        p.drawLine(l);
    };
    if (m_boxes.size() > 1) {
        for (size_t i = 0; i < m_boxes.size(); ++i) {
            const QRectF box(imaging::imageToWidget(m_boxes[i].topLeft(), imageSize, size()),
                             imaging::imageToWidget(m_boxes[i].bottomRight(), imageSize, size()));
            p.setPen(QPen(kHalo, 3));
            p.drawRect(box);
            p.setPen(QPen(kProposed, m_chosenBox == i ? 2 : 1, m_chosenBox == i ? Qt::SolidLine : Qt::DashLine));
            p.drawRect(box);
        }
    }
    for (Line line : {Head, Nose, Chin}) {
        if (m_proposals[line] && m_proposals[line] != m_marks[line])
            draw(line, *m_proposals[line], kProposed, Qt::DashLine, false);
    }
    for (Line line : {Head, Nose, Chin}) {
        if (m_marks[line])
            draw(line, *m_marks[line], kPlaced, Qt::SolidLine, m_picked == line);
    }
    if (m_crossHair) {
        const QPointF c = imaging::imageToWidget(QPointF(*m_crossHair) + QPointF(0.5, 0.5), imageSize, size());
        p.setPen(QPen(kHalo, 3));
        p.drawLine(QLineF(c.x() - 9, c.y(), c.x() + 9, c.y()));
        p.drawLine(QLineF(c.x(), c.y() - 9, c.x(), c.y() + 9));
        p.setPen(QPen(kPlaced, 1));
        p.drawLine(QLineF(c.x() - 8, c.y(), c.x() + 8, c.y()));
        p.drawLine(QLineF(c.x(), c.y() - 8, c.x(), c.y() + 8));
    }
}

} // namespace pictra::wizard
