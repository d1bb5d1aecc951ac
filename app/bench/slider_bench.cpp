// Frame intervals of the window while the delete limit slider of the
// settings page is dragged across its 40 steps, each step a profile write
// (temporary file, flush, rename). The mouse moves every 4 ms from one end
// to the other and back, four times. A small square turns in a corner of
// the window all the while, so that the window wants a frame at every tick:
// a drag alone asks for one only when the handle reaches another of its 40
// positions, and the gaps between such frames are the drag's pace, not the
// window's. Printed: the gaps between the frames swapped (median, p99,
// worst; aim: p99 <= 33 ms), which take in the render thread, the display
// server and whatever else the machine runs, and the GUI thread's CPU time
// between two frames, which is the page's own work (the slider, its
// bindings, the queued profile writes). Beside them the floor: the same
// window with a bare slider dragged alike, with the ratios.
// Runs under Xvfb (bench/run).
#include <QtCore/QTemporaryDir>
#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtPlugin>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtQuickControls2/QQuickStyle>

#include <memory>
#include <utility>
#include <cstdio>

#include "bench/bench_support.h"
#include "bench/frame_support.h"
#include "bridge/app_model.h"
#include "src/core/app_state/app_state.h"

Q_IMPORT_QML_PLUGIN(PellumarPlugin)

using namespace pellumar;
using bench::await;
using bench::turn;

namespace {

void send(QQuickWindow* w, QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
  QMouseEvent e(type, at, w->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &e);
}

// The frames of one window while its slider is dragged.
struct Drag {
  bench::FrameGaps gaps, guiWork;
};

Drag drag(QQmlEngine& engine, const char* content) {
  std::unique_ptr<QQuickWindow> window = bench::makeWindow(engine, QByteArray(content) + "\n" + bench::kTicker);
  QQuickItem* slider = window ? bench::itemNamed(window.get(), "limitSlider") : nullptr;
  if (!slider) return {};
  turn(500);

  bench::FrameClock frames(window.get());
  const double pad = slider->property("leftPadding").toDouble();
  const double width = slider->property("availableWidth").toDouble();
  const QPointF origin = slider->mapToScene(QPointF(0, 0));
  const double y = origin.y() + slider->height() / 2;
  auto at = [&](double f) { return QPointF(origin.x() + pad + width * f, y); };
  const int moves = 200;  // per sweep
  send(window.get(), QEvent::MouseButtonPress, at(0), Qt::LeftButton);
  for (int sweep = 0; sweep < 8; ++sweep) {
    for (int i = 1; i <= moves; ++i) {
      const double f = double(i) / moves;
      send(window.get(), QEvent::MouseMove, at(sweep % 2 == 0 ? f : 1 - f), Qt::LeftButton);
      turn(4);
    }
  }
  send(window.get(), QEvent::MouseButtonRelease, at(0), Qt::NoButton);
  frames.stop();
  turn(300);
  return {frames.gaps(), frames.guiWork()};
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle("Material");
  QTemporaryDir dir;
  AppState::Services services;
  services.repo = std::make_shared<ProfileRepo>(std::filesystem::path(dir.path().toStdString()) / "profiles",
                                                std::make_shared<MemoryTokenStore>());
  services.loadGoogleClient = [] { return GoogleClient{"id", "secret"}; };
  services.newKeyFileKdf = KdfParams{8, 1, 1};
  AppState state(services);
  await(state.init());
  await(state.createProfile("Bench", "correct horse battery staple"));
  state.recoverySaved();
  ui::AppModel model(state);

  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  engine.rootContext()->setContextProperty("appModel", &model);
  int writes = 0;
  QObject::connect(&state, &AppState::changed, [&] { ++writes; });

  // The page over the app state, then the floor: a bare slider of the same
  // size in the same window, dragged the same way.
  const Drag page = drag(engine, "SettingsPage { anchors.fill: parent; app: appModel }");
  const int pageWrites = std::exchange(writes, 0);
  const Drag floor = drag(engine,
                          "Slider { objectName: \"limitSlider\"; x: 125; y: 340; width: 480; from: 0; to: 200;"
                          " stepSize: 5; snapMode: Slider.SnapAlways }");
  if (page.gaps.empty() || floor.gaps.empty()) {
    std::printf("slider bench: no frames drawn\n");
    return 1;
  }
  std::printf("settings page: dragging the delete limit across its 40 steps, 8 sweeps (%d profile writes): "
              "%zu frames, interval median %.1f ms, p99 %.1f ms, worst %.1f ms (aim p99 <= 33 ms); "
              "GUI thread's work between frames median %.2f ms, p99 %.1f ms, worst %.1f ms\n",
              pageWrites, page.gaps.frames(), page.gaps.at(0.5), page.gaps.at(0.99), page.gaps.worst(),
              page.guiWork.at(0.5), page.guiWork.at(0.99), page.guiWork.worst());
  std::printf("  floor, a bare slider dragged alike: %zu frames, median %.1f ms, p99 %.1f ms, worst %.1f ms; "
              "GUI thread's work median %.2f ms, p99 %.1f ms; p99 ratios: intervals %.2f, GUI thread's work %.2f\n",
              floor.gaps.frames(), floor.gaps.at(0.5), floor.gaps.at(0.99), floor.gaps.worst(), floor.guiWork.at(0.5),
              floor.guiWork.at(0.99), page.gaps.at(0.99) / floor.gaps.at(0.99),
              page.guiWork.at(0.99) / floor.guiWork.at(0.99));
  return 0;
}
