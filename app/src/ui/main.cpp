// pellumar: the app's window over the one app state of this machine.
#include <QtCore/QLocale>
#include <QtGui/QGuiApplication>
#include <QtGui/QPalette>
#include <QtPlugin>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuickControls2/QQuickStyle>

#include "bridge/app_model.h"
#include "src/core/app_state/app_state.h"

// The module is linked in statically, so its plugin has to be named here to be registered.
Q_IMPORT_QML_PLUGIN(PellumarPlugin)

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName("Orlund Pellumar");
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  QQuickStyle::setStyle("Material");

  // Declared in order of dependence: the engine is destroyed first, then the model its QML uses,
  // then the state the model refers to.
  pellumar::AppState state(pellumar::AppState::Services::platform());
  pellumar::ui::AppModel model(state);

  QQmlApplicationEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  // The system's light or dark setting, as its window colour tells it.
  const bool dark = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
  engine.rootContext()->setContextProperty("systemDark", dark);
  engine.rootContext()->setContextProperty("appModel", &model);
  // load can fail before exec has started the loop, when exit would have no effect; the queued
  // call waits for the loop.
  QObject::connect(
      &engine, &QQmlApplicationEngine::objectCreationFailed, &app, [] { QCoreApplication::exit(1); },
      Qt::QueuedConnection);
  engine.load(QUrl(QStringLiteral("qrc:/Pellumar/Main.qml")));
  return app.exec();
}
