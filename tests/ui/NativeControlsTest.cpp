// The owner-drawn controls: colours, DPI scaling, the facts list, the wheel arithmetic and
// the confirmation dialog. Pixels are read back from real paints.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>

#include "control/uControlNative.h"

namespace {

// Paints the widget into an RGB32 image filled with black first, so any pixel the widget leaves
// unpainted reads as black. The tests compare exact colours against the result.
QImage Render(QWidget& widget) {
  QImage image(widget.size(), QImage::Format_RGB32);
  image.fill(Qt::black);
  widget.render(&image);
  return image;
}

// Converts the raw pixel to a QColor so that tests can compare it by exact RGB equality with
// expected colours.
QColor At(const QImage& image, int x, int y) { return QColor(image.pixel(x, y)); }

// Sends the widget a synthetic enter event at local point (5, 5), which sets its hover state
// without a real mouse. No leave event follows, so the widget stays hovered for the rest of its
// life.
void Hover(QWidget& widget) {
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(&widget, &enter);
}

// One expected case: the state flags applied to a fresh button and the fill, border and text that
// Colours() must return. Label is streamed into each failure message so a failing row can be
// identified.
struct TButtonRow {
  const char* Label;
  bool Accent, Danger, Selected, Navigation, Header, Enabled, Hovered;
  QColor Fill, Border, Text;
};

}  // namespace

// Each row builds a new button, so no state leaks between rows. Hovering is applied last, after
// enabling. The two disabled-accent rows expect identical colours, so disabled wins over both
// accent and hover.
TEST(ControlButtonTest, ColoursFollowTheStateRules) {
  const QColor white(255, 255, 255), dark(21, 44, 70), line(215, 228, 238), accent(36, 91, 218);
  const QColor disabledFill(239, 242, 245), disabledText(114, 127, 141);
  const TButtonRow rows[] = {
      {"plain", false, false, false, false, false, true, false, white, line, dark},
      {"plain hovered", false, false, false, false, false, true, true, QColor(223, 239, 251), QColor(158, 198, 237),
       dark},
      {"accent", true, false, false, false, false, true, false, accent, accent, white},
      {"accent hovered", true, false, false, false, false, true, true, QColor(23, 70, 183), QColor(23, 70, 183), white},
      {"disabled accent", true, false, false, false, false, false, false, disabledFill, disabledFill, disabledText},
      {"disabled accent hovered", true, false, false, false, false, false, true, disabledFill, disabledFill,
       disabledText},
      {"danger", false, true, false, false, false, true, false, QColor(255, 244, 247), QColor(247, 212, 216),
       QColor(192, 76, 80)},
      {"selected navigation", false, false, true, true, false, true, false, QColor(218, 235, 252),
       QColor(218, 235, 252), accent},
      {"navigation", false, false, false, true, false, true, false, QColor(249, 252, 255), QColor(249, 252, 255),
       QColor(82, 102, 126)},
      {"header hovered", false, false, false, false, true, true, true, QColor(58, 139, 193), QColor(140, 179, 209),
       white},
      {"header disabled", false, false, false, false, true, false, false, QColor(236, 250, 245), QColor(236, 250, 245),
       QColor(49, 97, 91)},
  };
  for (const auto& row : rows) {
    TControlButton button(QStringLiteral("启动服务"));
    button.SetAccent(row.Accent);
    button.SetDanger(row.Danger);
    button.SetSelected(row.Selected);
    button.SetNavigation(row.Navigation);
    button.SetHeader(row.Header);
    button.setEnabled(row.Enabled);
    if (row.Hovered) Hover(button);
    const auto colours = button.Colours();
    EXPECT_EQ(colours.Fill, row.Fill) << row.Label;
    EXPECT_EQ(colours.Border, row.Border) << row.Label;
    EXPECT_EQ(colours.Text, row.Text) << row.Label;
  }
}

// Checks the paint itself and not just Colours(). The same button is rendered again after
// re-enabling, so the fill is chosen from the current state at each paint.
TEST(ControlButtonTest, DisabledAccentButtonPaintsTheDisabledColours) {
  QWidget parent;
  TControlButton button(QString(), &parent);
  button.SetAccent(true);
  button.setEnabled(false);
  const QImage image = Render(button);
  EXPECT_EQ(At(image, button.width() / 2, button.height() / 2), QColor(239, 242, 245));
  button.setEnabled(true);
  EXPECT_EQ(At(Render(button), button.width() / 2, button.height() / 2), QColor(36, 91, 218));
}

TEST(ControlScalingTest, At144DpiEveryLengthIsOneAndAHalfTimes) {
  // With 43 * 144 = 6192 and 6192 / 96 = 64.5, the result must be 65, and the negative case
  // mirrors it to -65.
  EXPECT_EQ(MulDiv(16, 144, 96), 24);
  EXPECT_EQ(MulDiv(34, 144, 96), 51);
  EXPECT_EQ(MulDiv(43, 144, 96), 65);  // 64.5 rounds away from zero, as Windows does
  EXPECT_EQ(MulDiv(-43, 144, 96), -65);

  QWidget window96, window144;
  SetControlDpi(&window144, 144);
  // A default button is 138 by 43 at 96 DPI and 207 by 65 at 144 DPI, each side multiplied by
  // 144/96. A 10-point font gives 13 pixels at 96 DPI and 20 at 144.
  TControlButton small(QString(), &window96), large(QString(), &window144);
  EXPECT_EQ(small.size(), QSize(138, 43));
  EXPECT_EQ(large.size(), QSize(207, 65));
  EXPECT_EQ(ControlFont(&window144, 10).pixelSize(), 20);
  EXPECT_EQ(ControlFont(&window96, 10).pixelSize(), 13);

  TControlCard card(&window144);
  card.resize(600, 200);
  card.Mark = 2;
  // The 51 is MulDiv(34, 144, 96), so the badge is a 51-pixel square 27 pixels in from the top and
  // right: x = 600 - 27 - 51 = 522.
  EXPECT_EQ(card.BadgeRect(), QRect(600 - 27 - 51, 27, 51, 51));
  // The badge is painted where it is placed: its tint just inside its left edge, white
  // card just outside.
  const QImage image = Render(card);
  // The badge tint is 9 percent of icon colour 2 over white. It is sampled at x = 525 (inside the
  // badge) and x = 519 (outside), at y = 52, the badge's vertical middle.
  const QColor tint = Blend(Qt::white, IconColour(2), 9);
  EXPECT_EQ(At(image, 600 - 27 - 51 + 3, 27 + 25), tint);
  EXPECT_EQ(At(image, 600 - 27 - 51 - 3, 27 + 25), QColor(Qt::white));

  // A button's corner: with the 24-pixel corner of 144 DPI the pixel 3 in from the corner
  // is still outside the rounded shape; with the 16-pixel corner of 96 DPI it is inside.
  large.resize(207, 65);
  // Both buttons get the same size, so the two corner samples differ only by the DPI-scaled corner
  // radius.
  small.resize(207, 65);
  // The expected corner colour is a page background that the button paints behind its rounded
  // shape; it is not Render's black fill.
  const QColor page(244, 247, 251);
  EXPECT_EQ(At(Render(large), 3, 3), page);
  EXPECT_NE(At(Render(small), 3, 3), page);
}

TEST(ControlBlendTest, MixesPerChannelWithIntegerDivisionAndClampsPercent) {
  // Each channel moves the given percent of the way from the first colour to the second: 0 + 255 *
  // 10 / 100 = 25.5 gives 25. In the second case, red is 255 + (17 - 255) * 9 / 100 = 255 - 21 =
  // 234. Percent is clamped to 0..100, so 150 returns the second colour and -5 the first.
  EXPECT_EQ(Blend(QColor(0, 0, 0), QColor(255, 255, 255), 10), QColor(25, 25, 25));
  EXPECT_EQ(Blend(QColor(255, 255, 255), QColor(17, 149, 158), 9), QColor(234, 246, 247));  // truncation toward zero
  EXPECT_EQ(Blend(QColor(10, 20, 30), QColor(200, 100, 0), 150), QColor(200, 100, 0));
  EXPECT_EQ(Blend(QColor(10, 20, 30), QColor(200, 100, 0), -5), QColor(10, 20, 30));
}

TEST(ControlFactsTest, ShowsOnlyTheLinesThatFit) {
  QWidget parent;
  TControlFacts facts(&parent);
  EXPECT_EQ(facts.size(), QSize(320, 82));
  for (int i = 0; i < 5; ++i) facts.Add(QStringLiteral("键%1").arg(i), QStringLiteral("值%1").arg(i));
  // A line may end at most 4 pixels below the bottom: 82 high shows three lines of 26.
  const struct { int Height, Lines; } rows[] = {{82, 3}, {99, 3}, {100, 4}, {26, 1}, {21, 0}, {200, 5}};
  for (const auto& row : rows) {
    facts.resize(320, row.Height);
    EXPECT_EQ(facts.VisibleLines(), row.Lines) << "height " << row.Height;
  }
  // The fourth line's key is not painted at 82 high.
  facts.resize(320, 82);
  const QImage image = Render(facts);
  bool inkInFourthLine = false;
  // The fourth line would start at y = 78. This loop scans its last four rows across the key
  // column for any pixel that is not page colour.
  for (int y = 78; y < 82; ++y)
    for (int x = 0; x < 76; ++x) inkInFourthLine |= At(image, x, y) != QColor(244, 247, 251);
  EXPECT_FALSE(inkInFourthLine);

  // Key and value are joined by a space and lines by CRLF, with no trailing separator. SetMessage
  // replaces the lines with one message, which counts as one visible line.
  EXPECT_EQ(facts.Text().toStdString(), "键0 值0\r\n键1 值1\r\n键2 值2\r\n键3 值3\r\n键4 值4");
  facts.SetMessage(QStringLiteral("等待连接状态…"));
  EXPECT_EQ(facts.Text(), QStringLiteral("等待连接状态…"));
  EXPECT_EQ(facts.VisibleLines(), 1);
}

TEST(ControlScrollBoxTest, WheelScrollsByWholeNotchesCarryingTheRest) {
  TControlScrollBox box;
  box.resize(400, 300);
  box.Content()->setMinimumHeight(3000);
  box.show();
  // processEvents lets the shown box lay out its tall content so the scroll bar gets its range
  // before values are set.
  QApplication::processEvents();
  QScrollBar* bar = box.verticalScrollBar();
  ASSERT_GT(bar->maximum(), 1000);
  bar->setValue(500);
  // Step is the pixel distance of one full 120-unit notch: 18 pixels per line times the system's
  // lines per notch.
  const int step = 18 * QApplication::wheelScrollLines();

  EXPECT_TRUE(box.ScrollWheel(-40));
  EXPECT_TRUE(box.ScrollWheel(-40));
  EXPECT_EQ(bar->value(), 500) << "two thirds of a notch do not scroll";
  EXPECT_TRUE(box.ScrollWheel(-40));
  EXPECT_EQ(bar->value(), 500 + step) << "the third event completes one notch";

  // With nothing carried over, -200 is one notch with -80 left. The next -40 brings the carry to
  // -120, which is a second notch.
  box.ScrollWheel(-200);  // one notch and 80 left over
  EXPECT_EQ(bar->value(), 500 + 2 * step);
  box.ScrollWheel(-40);  // with the 80 left over: one more notch
  EXPECT_EQ(bar->value(), 500 + 3 * step);

  // A zero delta scrolls nothing and returns false. Huge deltas clamp the scroll bar at 0 or at
  // its maximum.
  EXPECT_FALSE(box.ScrollWheel(0));
  box.ScrollWheel(120 * 1000);  // far up: clamped at the top
  EXPECT_EQ(bar->value(), 0);
  box.ScrollWheel(-120 * 1000);
  EXPECT_EQ(bar->value(), bar->maximum());
}

// Each dialog lives in its own scope, so it is destroyed before the next is built. open() shows
// the dialog without blocking, so the click and the key event below are handled at once and set
// result(). QDialog treats Escape as reject.
TEST(ConfirmDialogTest, OnlyTheConfirmButtonConfirms) {
  {
    TConfirmDialog dialog(nullptr, QStringLiteral("停止服务"), QStringLiteral("会暂时中断"),
                          QStringLiteral("停止服务"));
    EXPECT_EQ(dialog.size(), QSize(460, 210));
    EXPECT_TRUE(dialog.ConfirmButton()->Accent());
    EXPECT_EQ(dialog.CancelButton()->text(), QStringLiteral("取消"));
    EXPECT_EQ(dialog.ConfirmButton()->text(), QStringLiteral("停止服务"));
    dialog.open();
    dialog.ConfirmButton()->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
  }
  {
    TConfirmDialog dialog(nullptr, QStringLiteral("t"), QStringLiteral("x"), QStringLiteral("ok"));
    dialog.open();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&dialog, &escape);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
  }
}
