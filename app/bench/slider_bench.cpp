// Frame intervals of the window while the delete limit slider of the
// settings page is dragged across its 40 steps, each step a profile write
// (temporary file, flush, rename). The mouse moves every 4 ms from one end
// to the other and back, four times; the gaps between the frames the window
// swapped meanwhile are printed as median, p99 and worst (aim: p99 <= 33 ms),
// beside the floor of the same window with a bare slider dragged alike (what
// the display server and the machine give any window), with the ratio.
// Runs under Xvfb (bench/run).
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtPlugin>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtQuickControls2/QQuickStyle>

#include <algorithm>
#include <memory>
#include <utility>
#include <cstdio>
#include <vector>

#include "bench/bench_support.h"
#include "bridge/app_model.h"
#include "src/core/app_state/app_state.h"

Q_IMPORT_QML_PLUGIN(PellumarPlugin)

using namespace pellumar;
using bench::await;

namespace {

void send(QQuickWindow* w, QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
  QMouseEvent e(type, at, w->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &e);
}

void turn(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// The frame gaps of one window while its slider is dragged.
struct Drag {
  std::vector<double> gaps;  // ms, sorted
  double at(double q) const { return gaps[std::min(gaps.size() - 1, size_t(q * double(gaps.size())))]; }
};

Drag drag(QQmlEngine& engine, const char* content) {
  QQmlComponent component(&engine);
  component.setData(QByteArray("import QtQuick\nimport QtQuick.Controls\nimport Pellumar\n"
                               "ApplicationWindow { width: 1280; height: 800; visible: true; color: Theme.background\n") +
                        content + "\n}",
                    QUrl::fromLocalFile("/slider_bench.qml"));
  std::unique_ptr<QObject> root(component.create());
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  Drag out;
  if (!window) {
    std::fprintf(stderr, "slider bench: %s\n", qPrintable(component.errorString()));
    return out;
  }
  QQuickItem* slider = nullptr;
  for (QQuickItem* item : root->findChildren<QQuickItem*>())
    if (item->objectName() == "limitSlider") slider = item;
  if (!slider) return out;
  turn(500);

  QElapsedTimer clock;
  clock.start();
  std::vector<qint64> swaps;
  QObject::connect(window, &QQuickWindow::frameSwapped, [&] { swaps.push_back(clock.nsecsElapsed()); });
  const double pad = slider->property("leftPadding").toDouble();
  const double width = slider->property("availableWidth").toDouble();
  const QPointF origin = slider->mapToScene(QPointF(0, 0));
  const double y = origin.y() + slider->height() / 2;
  auto at = [&](double f) { return QPointF(origin.x() + pad + width * f, y); };
  const int moves = 200;  // per sweep
  send(window, QEvent::MouseButtonPress, at(0), Qt::LeftButton);
  for (int sweep = 0; sweep < 8; ++sweep) {
    for (int i = 1; i <= moves; ++i) {
      const double f = double(i) / moves;
      send(window, QEvent::MouseMove, at(sweep % 2 == 0 ? f : 1 - f), Qt::LeftButton);
      turn(4);
    }
  }
  send(window, QEvent::MouseButtonRelease, at(0), Qt::NoButton);
  turn(300);
  for (size_t i = 1; i < swaps.size(); ++i) out.gaps.push_back(double(swaps[i] - swaps[i - 1]) / 1e6);
  std::sort(out.gaps.begin(), out.gaps.end());
  return out;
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
              "%zu frames, interval median %.1f ms, p99 %.1f ms, worst %.1f ms; aim p99 <= 33 ms\n",
              pageWrites, page.gaps.size() + 1, page.at(0.5), page.at(0.99), page.gaps.back());
  std::printf("  floor, a bare slider dragged alike: %zu frames, median %.1f ms, p99 %.1f ms, worst %.1f ms; "
              "p99 ratio %.2f\n",
              floor.gaps.size() + 1, floor.at(0.5), floor.at(0.99), floor.gaps.back(), page.at(0.99) / floor.at(0.99));
  return 0;
}
