/*
 * Turns one seed colour into a light and a dark colour scheme and publishes the current one as
 * Theme's properties. schemeFromSeed takes the seed's hue through Lab and sets up palettes that
 * differ in chroma; tone turns hue, chroma and lightness back into a colour sRGB can show. Theme
 * computes both schemes when it is constructed. apply copies the one dark_ selects into the
 * members QML reads, so a switch costs a copy and one signal.
 */
#include "ui/common/theme.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace pellumar::ui {

namespace {

// CIE L*a*b* (D65) to and from sRGB.
struct Lab {
  double l, a, b;
};

// The sRGB curve and its inverse: a straight line near black, a power above it. Both thresholds
// mark the same point, as 0.04045 / 12.92 is about 0.0031308.
double linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double gamma(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055; }

constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;

// Below (6/29) cubed, which is 216/24389, a line replaces the cube root. labFInv tests the cube,
// not f, so both directions switch at the same point.
double labF(double t) { return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116; }
double labFInv(double f) {
  const double t = f * f * f;
  return t > 216.0 / 24389 ? t : (116 * f - 16) / (24389.0 / 27);
}

// The matrix holds for linear light, so the channels are decoded first. Dividing by the white
// point makes white come out near l 100, a 0, b 0.
Lab toLab(QColor c) {
  const double r = linear(c.redF()), g = linear(c.greenF()), b = linear(c.blueF());
  const double x = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
  const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  const double z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
  const double fx = labF(x / kXn), fy = labF(y / kYn), fz = labF(z / kZn);
  return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

// The sRGB channels of a Lab colour, unclamped: outside 0..1 when it lies
// outside the gamut.
void toRgb(const Lab& lab, double rgb[3]) {
  const double fy = (lab.l + 16) / 116, fx = fy + lab.a / 500, fz = fy - lab.b / 200;
  const double x = kXn * labFInv(fx), y = kYn * labFInv(fy), z = kZn * labFInv(fz);
  // These channels are still linear light; fromLinear applies the gamma curve.
  rgb[0] = 3.2404542 * x - 1.5371385 * y - 0.4985314 * z;
  rgb[1] = -0.9692660 * x + 1.8760108 * y + 0.0415560 * z;
  rgb[2] = 0.0556434 * x - 0.2040259 * y + 1.0572252 * z;
}

// The margin lets a colour on the very edge pass despite rounding.
bool inGamut(const double rgb[3]) {
  return std::all_of(rgb, rgb + 3, [](double c) { return c >= -1e-9 && c <= 1 + 1e-9; });
}

QColor fromLinear(const double rgb[3]) {
  // Clamped before and after the curve, as a channel may still lie a trace outside 0 to 1.
  auto channel = [](double c) { return std::clamp(gamma(std::clamp(c, 0.0, 1.0)), 0.0, 1.0); };
  return QColor::fromRgbF(float(channel(rgb[0])), float(channel(rgb[1])), float(channel(rgb[2])));
}

struct Palette {
  double hue, chroma;
  QColor operator()(double t) const { return tone(hue, chroma, t); }
};

// The error hue of the usual schemes (a warm red) and a green for success.
constexpr double kErrorHue = 33, kErrorChroma = 75;
constexpr double kSuccessHue = 135, kSuccessChroma = 55;

}  // namespace

QColor tone(double hue, double chroma, double t) {
  const double h = hue * std::numbers::pi / 180;
  // Bisect the largest chroma up to the asked one that stays inside sRGB.
  double lo = 0, hi = chroma, rgb[3];
  toRgb({t, chroma * std::cos(h), chroma * std::sin(h)}, rgb);
  if (!inGamut(rgb)) {
    // lo stays at a chroma that fits, or at 0 (grey), and hi at one that does not. After 24
    // halvings a range of 75 is down to about 0.0000045.
    for (int i = 0; i < 24; ++i) {
      const double mid = (lo + hi) / 2;
      toRgb({t, mid * std::cos(h), mid * std::sin(h)}, rgb);
      (inGamut(rgb) ? lo : hi) = mid;
    }
    // rgb holds the last midpoint tried, which may lie outside, so it is computed again for lo.
    toRgb({t, lo * std::cos(h), lo * std::sin(h)}, rgb);
  }
  return fromLinear(rgb);
}

ColorScheme schemeFromSeed(QColor seed, bool dark) {
  const Lab lab = toLab(seed);
  const double hue = std::atan2(lab.b, lab.a) * 180 / std::numbers::pi;
  const double chroma = std::hypot(lab.a, lab.b);
  // A dull seed still gives a primary of chroma 48; the other three share its hue at a fixed,
  // lower chroma.
  const Palette p{hue, std::max(chroma, 48.0)}, s{hue, 16}, n{hue, 4}, nv{hue, 8};
  const Palette e{kErrorHue, kErrorChroma}, ok{kSuccessHue, kSuccessChroma};
  // Light tone, dark tone.
  auto pick = [dark](const Palette& pal, double light, double darkTone) { return pal(dark ? darkTone : light); };
  ColorScheme c;
  // A colour and the text on it lie far apart in lightness: 40 under 100 in light, 80 under 20 in
  // dark.
  c.primary = pick(p, 40, 80);
  c.onPrimary = pick(p, 100, 20);
  c.primaryContainer = pick(p, 90, 30);
  c.onPrimaryContainer = pick(p, 10, 90);
  c.secondary = pick(s, 40, 80);
  c.secondaryContainer = pick(s, 90, 30);
  c.onSecondaryContainer = pick(s, 10, 90);
  c.error = pick(e, 40, 80);
  c.onError = pick(e, 100, 20);
  c.errorContainer = pick(e, 90, 30);
  c.onErrorContainer = pick(e, 10, 90);
  c.background = pick(n, 99, 10);
  c.onBackground = pick(n, 10, 90);
  c.surface = pick(n, 99, 10);
  c.onSurface = pick(n, 10, 90);
  c.surfaceVariant = pick(nv, 90, 30);
  c.onSurfaceVariant = pick(nv, 30, 80);
  c.outline = pick(nv, 50, 60);
  c.outlineVariant = pick(nv, 80, 30);
  // Higher surfaces move away from the background: down from 99 in light, up from 10 in dark.
  c.surfaceContainerLow = pick(n, 96, 12);
  c.surfaceContainer = pick(n, 94, 14);
  c.surfaceContainerHigh = pick(n, 92, 17);
  c.surfaceContainerHighest = pick(n, 90, 22);
  c.inverseSurface = pick(n, 20, 90);
  c.inverseOnSurface = pick(n, 95, 20);
  c.inversePrimary = pick(p, 80, 40);
  // The usual scheme draws disabled labels at 38 % of the text colour,
  // below any readable contrast; at 70 % they stay readable on every
  // surface of the scheme.
  c.disabledContainer = c.onSurface;
  c.disabledContainer.setAlphaF(0.12f);
  c.disabledContent = c.onSurface;
  c.disabledContent.setAlphaF(0.7f);
  c.success = pick(ok, 45, 75);
  return c;
}

Theme::Theme(QObject* parent)
    : QObject(parent), light_(schemeFromSeed(QColor::fromRgba(kSeed), false)),
      darkScheme_(schemeFromSeed(QColor::fromRgba(kSeed), true)) {
  // The system's setting shows in its palette: a dark window colour.
  dark_ = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
  // No signal here, as nothing can be connected yet. The palette is read once; later changes come
  // through setDark.
  apply();
}

void Theme::setDark(bool dark) {
  if (dark == dark_) return;
  dark_ = dark;
  // The members must change before the signal, because bindings read them again on it.
  apply();
  emit changed();
}

// A new colour role needs a line here too, besides its field, property, member and tones; without
// it the property stays an invalid colour.
void Theme::apply() {
  const ColorScheme& c = dark_ ? darkScheme_ : light_;
  primary_ = c.primary;
  onPrimary_ = c.onPrimary;
  primaryContainer_ = c.primaryContainer;
  onPrimaryContainer_ = c.onPrimaryContainer;
  secondary_ = c.secondary;
  secondaryContainer_ = c.secondaryContainer;
  onSecondaryContainer_ = c.onSecondaryContainer;
  error_ = c.error;
  onError_ = c.onError;
  errorContainer_ = c.errorContainer;
  onErrorContainer_ = c.onErrorContainer;
  background_ = c.background;
  onBackground_ = c.onBackground;
  surface_ = c.surface;
  onSurface_ = c.onSurface;
  surfaceVariant_ = c.surfaceVariant;
  onSurfaceVariant_ = c.onSurfaceVariant;
  outline_ = c.outline;
  outlineVariant_ = c.outlineVariant;
  surfaceContainerLow_ = c.surfaceContainerLow;
  surfaceContainer_ = c.surfaceContainer;
  surfaceContainerHigh_ = c.surfaceContainerHigh;
  surfaceContainerHighest_ = c.surfaceContainerHighest;
  inverseSurface_ = c.inverseSurface;
  inverseOnSurface_ = c.inverseOnSurface;
  inversePrimary_ = c.inversePrimary;
  disabledContainer_ = c.disabledContainer;
  disabledContent_ = c.disabledContent;
  success_ = c.success;
}

QString Theme::monospaceFamily() const {
  if (QFontDatabase::families().contains(QStringLiteral("Consolas"))) return QStringLiteral("Consolas");
  return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
}

QUrl Theme::icon(const QString& glyph) const {
#ifdef PELLUMAR_ICONS_PNG
  return QUrl(QStringLiteral("qrc:/Pellumar/icons/") + glyph + QStringLiteral(".png"));
#else
  return QUrl(QStringLiteral("qrc:/Pellumar/icons/") + glyph + QStringLiteral(".svg"));
#endif
}

}  // namespace pellumar::ui
