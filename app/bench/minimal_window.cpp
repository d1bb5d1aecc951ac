// The floor of the app's start: a minimal Qt Quick window in the Material
// style with one button, the same Qt, started as the app is.
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuickControls2/QQuickStyle>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle("Material");
  QQmlApplicationEngine engine;
  engine.loadData(
      "import QtQuick\nimport QtQuick.Controls\n"
      "ApplicationWindow { width: 1280; height: 800; visible: true; title: \"Window\"\n"
      "  Button { anchors.centerIn: parent; text: \"Button\" } }\n");
  if (engine.rootObjects().isEmpty()) return 1;
  return app.exec();
}
