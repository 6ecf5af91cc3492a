#pragma once

#include <QPoint>
#include <QRectF>
#include <QWidget>

#include <optional>
#include <vector>

namespace pictra::imaging {
class ImageDisplay;
}

namespace pictra::wizard {

// The landmarks drawn over the photo display, which it covers: the head top and the chin
// as lines across the photo, the nose as a line down it. Placed marks are solid, the
// proposed ones dashed; the cross-hair of keyboard marking and the picked line of the
// confirm step stand out. Mouse input passes through to the display below.
class MarkOverlay : public QWidget
{
    Q_OBJECT
public:
    enum Line { Head, Nose, Chin };

    // Over display, whose size it follows and whose image the marks lie on.
    explicit MarkOverlay(imaging::ImageDisplay *display);

    QSize imageSize() const;

    // Placed marks, in image pixels (Y for head and chin, X for the nose).
    void setMark(Line line, std::optional<int> value);
    std::optional<int> mark(Line line) const { return m_marks[line]; }
    void clearMarks();
    void setProposal(Line line, std::optional<int> value);
    std::optional<int> proposal(Line line) const { return m_proposals[line]; }
    void clearProposals();

    // The boxes of the faces found, in image pixels, drawn when there are several; the
    // chosen one solid, the others dashed.
    void setFaceBoxes(std::vector<QRectF> boxes, std::optional<size_t> chosen);
    const std::vector<QRectF> &faceBoxes() const { return m_boxes; }
    std::optional<size_t> chosenBox() const { return m_chosenBox; }

    void setCrossHair(std::optional<QPoint> imagePixel);
    std::optional<QPoint> crossHair() const { return m_crossHair; }
    void setPicked(std::optional<Line> line);
    std::optional<Line> picked() const { return m_picked; }

    // Widget position of a mark's line (X for the nose, Y for the others).
    double widgetPosition(Line line, int value) const;
    // The image value under a widget position on line's axis.
    int imageValue(Line line, QPointF widgetPoint) const;
    // The placed line within tolerance widget pixels of p, if any (the nearest).
    std::optional<Line> lineAt(QPointF p, double tolerance = 6) const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    imaging::ImageDisplay *m_display;
    std::optional<int> m_marks[3];
    std::optional<int> m_proposals[3];
    std::optional<QPoint> m_crossHair;
    std::vector<QRectF> m_boxes;
    std::optional<size_t> m_chosenBox;
    std::optional<Line> m_picked;
};

} // namespace pictra::wizard
