#pragma once
// The control centre's own controls: flat rounded buttons with vector icons, switches,
// fact lists, cards, framed editors, an owner-drawn combo box, the gradient header, the
// sidebar, the status line, a scroll box with smooth wheel handling and a modal
// confirmation dialog. Every length is given at 96 DPI and scaled with the DPI of the
// window the control sits in (ControlDpi); fonts are sized in pixels from that DPI too, so
// a window drawn at 144 DPI is exactly one and a half times the 96-DPI one.
// GUI thread only.
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QDialog>
#include <QFont>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStringList>
#include <QWidget>
#include <atomic>
#include <vector>

class QPainter;

namespace ControlColour {
inline const QColor Page{244, 247, 251};
inline const QColor DarkText{21, 44, 70};
inline const QColor GreyText{82, 102, 126};
inline const QColor Accent{36, 91, 218};
inline const QColor Line{215, 228, 238};
inline const QColor Sidebar{249, 252, 255};
inline const QColor Red{192, 76, 80};
inline const QColor Focus{87, 142, 200};
inline const QColor White{255, 255, 255};
inline const QColor None{};  // invalid colour: do not fill / do not stroke
}  // namespace ControlColour

// L * dpi / 96, rounded half away from zero (Windows' MulDiv).
int MulDiv(int number, int numerator, int denominator);
// The DPI of the window `widget` sits in: the "controlDpi" property of the nearest widget
// (itself or an ancestor) that has one, else 96.
int ControlDpi(const QWidget* widget);
void SetControlDpi(QWidget* widget, int dpi);
// `length` at 96 DPI scaled to the DPI of `widget`.
int Scaled(const QWidget* widget, int length);
// "Microsoft YaHei UI" when installed, else an installed CJK sans-serif family.
QString ControlFontFamily();
// The control font at `points`, sized in pixels for `dpi`.
QFont ControlFont(int dpi, double points, bool bold = false);
QFont ControlFont(const QWidget* widget, double points, bool bold = false);

// Paint passes of the owner-drawn controls since the start (the startup log reports it).
extern std::atomic<int> ControlPaintCount;

// Per channel c1 + p × (c2 − c1) / 100 (integer division), p clamped to 0…100.
QColor Blend(const QColor& c1, const QColor& c2, int percent);
// Anti-aliased rounded rectangle over `rect` (inclusive pixel edges as Windows draws them);
// `fill` / `stroke` None skip the fill / the 1-pixel outline.
void DrawRoundRect(QPainter& painter, const QRect& rect, int diameter, const QColor& fill, const QColor& stroke);
// Fills the leftmost `width` pixels of `rect`, clipped to its rounded shape.
void FillClippedLeft(QPainter& painter, const QRect& rect, int diameter, int width, const QColor& colour);
// The colour of icon `index`.
QColor IconColour(int index);
// Draws line glyph `index` in a `size` square at (x, y).
void DrawIcon(QPainter& painter, int index, int x, int y, int size, const QColor& colour);
// The background a control paints behind itself: its parent's colour when the parent is a
// panel of ours, else the page colour.
QColor ParentBackground(const QWidget* control);
// The header gradient's colour at horizontal position x of a header `width` pixels wide.
QColor HeaderGradientAt(int x, int width);

class TControlHeader : public QWidget {
  Q_OBJECT
 public:
  explicit TControlHeader(QWidget* parent = nullptr);
 signals:
  void DragStarted(QPoint globalPos);
  void DoubleClicked();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
};

class TControlStatusBar : public QWidget {
 public:
  explicit TControlStatusBar(QWidget* parent = nullptr);
  // The colour of the bar (warnings turn it red-tinted).
  void SetColour(const QColor& colour);
  QColor Colour() const { return FColour; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor FColour = ControlColour::Page;
};

class TControlSidebar : public QWidget {
 public:
  explicit TControlSidebar(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};

class TControlScrollBox : public QScrollArea {
 public:
  explicit TControlScrollBox(QWidget* parent = nullptr);
  // Scrolls by whole wheel notches (120 units), carrying the rest to the next event. True
  // when the event was taken (the box scrolled or kept the part of a notch).
  bool ScrollWheel(int delta);
  // The column the content goes into.
  QWidget* Content() const { return widget(); }

 protected:
  void wheelEvent(QWheelEvent* event) override;

 private:
  int FWheelRemainder = 0;
};

class TControlCard : public QWidget {
 public:
  explicit TControlCard(QWidget* parent = nullptr);
  int Mark = 0;                         // icon badge at the top right, 0 none
  QColor Accent = ControlColour::None;  // bar along the left edge, None for no bar
  // The badge square in the card's coordinates.
  QRect BadgeRect() const;

 protected:
  void paintEvent(QPaintEvent*) override;
};

class TControlFacts : public QWidget {
 public:
  explicit TControlFacts(QWidget* parent = nullptr);
  void Clear();
  void Add(const QString& key, const QString& value, const QColor& tone = ControlColour::None);
  void SetMessage(const QString& text);
  QString Text() const;
  // How many lines are drawn at the current height.
  int VisibleLines() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QStringList FKeys, FValues;
  std::vector<QColor> FTones;
};

class TControlToggle : public QCheckBox {
 public:
  explicit TControlToggle(const QString& caption, QWidget* parent = nullptr);
  void RenderOn(QPainter& painter, int x, int y);

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;
  bool hitButton(const QPoint&) const override { return true; }

 private:
  bool FHover = false;
};

class TControlEditFrame : public QWidget {
 public:
  explicit TControlEditFrame(QWidget* parent = nullptr);
  QLineEdit* Edit() const { return FEdit; }
  int Icon() const { return FIcon; }
  void SetIcon(int icon);

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void LayoutEdit();
  QLineEdit* FEdit;
  int FIcon = 0;
};

class TControlComboBox : public QComboBox {
 public:
  explicit TControlComboBox(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
  void changeEvent(QEvent* event) override;
};

class TControlButton : public QPushButton {
  Q_OBJECT
 public:
  explicit TControlButton(const QString& caption, QWidget* parent = nullptr);
  // Fill, border and text of the button in its present state.
  struct TColours {
    QColor Fill, Border, Text;
  };
  TColours Colours() const;

  bool Accent() const { return FAccent; }
  void SetAccent(bool on);
  bool Danger() const { return FDanger; }
  void SetDanger(bool on);
  bool Selected() const { return FSelected; }
  void SetSelected(bool on);  // repaints on change
  bool Navigation() const { return FNavigation; }
  void SetNavigation(bool on);
  bool Header() const { return FHeader; }
  void SetHeader(bool on);
  int Icon() const { return FIcon; }
  void SetIcon(int icon);
  // Window-chrome glyph: 1 minimise, 2 maximise, 3 close, 4 restore; 0 an ordinary button.
  int Chrome() const { return FChrome; }
  void SetChrome(int chrome);
  bool Hover() const { return FHover; }
  // Hides the keyboard focus ring (chrome buttons, tests).
  bool FocusRectSuppressed = false;

  void RenderOn(QPainter& painter, int x, int y);

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  void PaintChrome(QPainter& painter);
  void PaintFace(QPainter& painter);
  bool FAccent = false, FDanger = false, FSelected = false, FNavigation = false, FHover = false, FHeader = false;
  int FChrome = 0, FIcon = 0, FHoverLevel = 0;
};

// A modal box centred on the screen: `text` with "取消" and an accent button `confirmCaption`.
// True only when the confirming button answered.
bool ConfirmDialog(QWidget* owner, const QString& title, const QString& text, const QString& confirmCaption);

// The dialog itself, for callers (and tests) that drive it without a nested event loop.
class TConfirmDialog : public QDialog {
 public:
  TConfirmDialog(QWidget* owner, const QString& title, const QString& text, const QString& confirmCaption);
  TControlButton* CancelButton() const { return FCancel; }
  TControlButton* ConfirmButton() const { return FConfirm; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  TControlButton* FCancel;
  TControlButton* FConfirm;
};
