// The app's colours: one light and one dark scheme, both generated from one
// seed colour, and the QML singleton `Theme` that hands the scheme of the
// system's light or dark setting to every screen.
#pragma once

#include <QColor>
#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace pellumar::ui {

// The colour roles the screens use. Tones follow the usual scheme of tonal
// palettes: a palette keeps the hue and chroma of its source and varies only
// its lightness (CIE L*, 0 black to 100 white).
struct ColorScheme {
  QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
  QColor secondary, secondaryContainer, onSecondaryContainer;
  QColor error, onError, errorContainer, onErrorContainer;
  QColor background, onBackground, surface, onSurface;
  QColor surfaceVariant, onSurfaceVariant, outline, outlineVariant;
  // The surfaces of cards, fields and dialogs, from the lowest to the
  // highest; the snack bar's inverse colours.
  QColor surfaceContainerLow, surfaceContainer, surfaceContainerHigh, surfaceContainerHighest;
  QColor inverseSurface, inverseOnSurface, inversePrimary;
  // Disabled controls: their container, and their label (readable still).
  QColor disabledContainer, disabledContent;
  QColor success;
};

// The scheme of seed for a light or a dark window.
ColorScheme schemeFromSeed(QColor seed, bool dark);

// The tone of a palette of the given CIE LCh hue (degrees) and chroma at
// lightness tone (0..100): the colour of that lightness and hue, its chroma
// reduced until it lies inside sRGB.
QColor tone(double hue, double chroma, double tone);

// The seed of the app's schemes.
inline constexpr QRgb kSeed = 0xFF1F6FEB;

class Theme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // Dark follows the system's setting; the screenshots set it by hand.
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  // The colour roles of the current scheme (moc reads each one written out).
  Q_PROPERTY(QColor primary MEMBER primary_ NOTIFY changed)
  Q_PROPERTY(QColor onPrimary MEMBER onPrimary_ NOTIFY changed)
  Q_PROPERTY(QColor primaryContainer MEMBER primaryContainer_ NOTIFY changed)
  Q_PROPERTY(QColor onPrimaryContainer MEMBER onPrimaryContainer_ NOTIFY changed)
  // The keyboard focus ring.
  Q_PROPERTY(QColor secondary MEMBER secondary_ NOTIFY changed)
  Q_PROPERTY(QColor secondaryContainer MEMBER secondaryContainer_ NOTIFY changed)
  Q_PROPERTY(QColor onSecondaryContainer MEMBER onSecondaryContainer_ NOTIFY changed)
  Q_PROPERTY(QColor error MEMBER error_ NOTIFY changed)
  Q_PROPERTY(QColor onError MEMBER onError_ NOTIFY changed)
  Q_PROPERTY(QColor errorContainer MEMBER errorContainer_ NOTIFY changed)
  Q_PROPERTY(QColor onErrorContainer MEMBER onErrorContainer_ NOTIFY changed)
  Q_PROPERTY(QColor background MEMBER background_ NOTIFY changed)
  Q_PROPERTY(QColor onBackground MEMBER onBackground_ NOTIFY changed)
  Q_PROPERTY(QColor surface MEMBER surface_ NOTIFY changed)
  Q_PROPERTY(QColor onSurface MEMBER onSurface_ NOTIFY changed)
  Q_PROPERTY(QColor surfaceVariant MEMBER surfaceVariant_ NOTIFY changed)
  Q_PROPERTY(QColor onSurfaceVariant MEMBER onSurfaceVariant_ NOTIFY changed)
  Q_PROPERTY(QColor outline MEMBER outline_ NOTIFY changed)
  Q_PROPERTY(QColor outlineVariant MEMBER outlineVariant_ NOTIFY changed)
  Q_PROPERTY(QColor surfaceContainerLow MEMBER surfaceContainerLow_ NOTIFY changed)
  Q_PROPERTY(QColor surfaceContainer MEMBER surfaceContainer_ NOTIFY changed)
  Q_PROPERTY(QColor surfaceContainerHigh MEMBER surfaceContainerHigh_ NOTIFY changed)
  Q_PROPERTY(QColor surfaceContainerHighest MEMBER surfaceContainerHighest_ NOTIFY changed)
  Q_PROPERTY(QColor inverseSurface MEMBER inverseSurface_ NOTIFY changed)
  Q_PROPERTY(QColor inverseOnSurface MEMBER inverseOnSurface_ NOTIFY changed)
  Q_PROPERTY(QColor inversePrimary MEMBER inversePrimary_ NOTIFY changed)
  Q_PROPERTY(QColor disabledContainer MEMBER disabledContainer_ NOTIFY changed)
  Q_PROPERTY(QColor disabledContent MEMBER disabledContent_ NOTIFY changed)
  Q_PROPERTY(QColor success MEMBER success_ NOTIFY changed)
  // The monospaced family of the recovery key: "Consolas" where the system
  // has it, else the system's fixed-width font.
  Q_PROPERTY(QString monospaceFamily READ monospaceFamily CONSTANT)

 public:
  explicit Theme(QObject* parent = nullptr);
  bool dark() const { return dark_; }
  void setDark(bool dark);
  QString monospaceFamily() const;
  // The address of one of the app's icons (a file of ../icons by its name
  // without extension).
  Q_INVOKABLE QUrl icon(const QString& glyph) const;

 signals:
  void changed();

 private:
  bool dark_ = false;
  void apply();
  ColorScheme light_, darkScheme_;
  QColor primary_;
  QColor onPrimary_;
  QColor primaryContainer_;
  QColor onPrimaryContainer_;
  QColor secondary_;
  QColor secondaryContainer_;
  QColor onSecondaryContainer_;
  QColor error_;
  QColor onError_;
  QColor errorContainer_;
  QColor onErrorContainer_;
  QColor background_;
  QColor onBackground_;
  QColor surface_;
  QColor onSurface_;
  QColor surfaceVariant_;
  QColor onSurfaceVariant_;
  QColor outline_;
  QColor outlineVariant_;
  QColor surfaceContainerLow_;
  QColor surfaceContainer_;
  QColor surfaceContainerHigh_;
  QColor surfaceContainerHighest_;
  QColor inverseSurface_;
  QColor inverseOnSurface_;
  QColor inversePrimary_;
  QColor disabledContainer_;
  QColor disabledContent_;
  QColor success_;
};

}  // namespace pellumar::ui
