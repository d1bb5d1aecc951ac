// Frame intervals of the window while the delete limit slider of the
// settings page is dragged across its 40 steps, each step a profile write
// (temporary file, flush, rename). The mouse moves every 4 ms from one end
// to the other and back, four times; the gaps between the frames the window
// swapped meanwhile are printed as median, p99 and worst (aim: p99 <= 33 ms).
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
  QQmlComponent component(&engine);
  component.setData(R"(
    import QtQuick
    import QtQuick.Controls
    import Pellumar
    ApplicationWindow {
      width: 1280; height: 800; visible: true
      color: Theme.background
      SettingsPage { anchors.fill: parent; app: appModel }
    })",
                    QUrl::fromLocalFile("/slider_bench.qml"));
  std::unique_ptr<QObject> root(component.create());
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  if (!window) {
    std::fprintf(stderr, "slider bench: %s\n", qPrintable(component.errorString()));
    return 1;
  }
  QQuickItem* slider = nullptr;
  for (QQuickItem* item : root->findChildren<QQuickItem*>())
    if (item->objectName() == "limitSlider") slider = item;
  if (!slider) {
    std::fprintf(stderr, "slider bench: no slider\n");
    return 1;
  }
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
  int writes = 0;
  QObject::connect(&state, &AppState::changed, [&] { ++writes; });
  swaps.clear();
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

  std::vector<double> gaps;
  for (size_t i = 1; i < swaps.size(); ++i) gaps.push_back((swaps[i] - swaps[i - 1]) / 1e6);
  if (gaps.empty()) {
    std::printf("slider bench: no frames drawn\n");
    return 1;
  }
  std::sort(gaps.begin(), gaps.end());
  auto at_ = [&](double q) { return gaps[std::min(gaps.size() - 1, size_t(q * double(gaps.size())))]; };
  std::printf("settings page: dragging the delete limit across its 40 steps, 8 sweeps (%d profile writes): "
              "%zu frames, interval median %.1f ms, p99 %.1f ms, worst %.1f ms; aim p99 <= 33 ms\n",
              writes, gaps.size() + 1, at_(0.5), at_(0.99), gaps.back());
  return 0;
}
