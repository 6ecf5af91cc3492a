#pragma once

#include <QWidget>

namespace pictra::wizard {

// The wizard's guide pictures: a drawn head with its head-top, centre and chin lines,
// and for the three marking steps a red dot where to click, a red arrow and
// "ここをクリック！". Drawn at paint time, so they stay crisp at any size.
class GuidePicture : public QWidget
{
    Q_OBJECT
public:
    enum class Kind {
        HeadTop, // Image1
        Nose, // Image2
        Chin, // Image3
        Lines, // Image4: the lines alone, beside the trimming preview
    };

    // Heights of the lines as fractions of the picture's height: where the preview puts
    // the head top (0.26 / 1.67) and the chin (1.26 / 1.67).
    static constexpr double kHeadTopLine = 0.156;
    static constexpr double kChinLine = 0.754;
    // The nose, as a fraction of the way from the head top to the chin.
    static constexpr double kNoseDepth = 0.62;

    explicit GuidePicture(Kind kind, QWidget *parent = nullptr);
    Kind kind() const { return m_kind; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Kind m_kind;
};

} // namespace pictra::wizard
