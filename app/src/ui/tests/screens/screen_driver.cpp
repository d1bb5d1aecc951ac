// The screen driver: the app's real QML over app states prepared in named
// states, in a 1280x800 window. For each state given on the command line it
// prepares the state, waits until the frame is drawn, and has ImageMagick's
// `import -window root` take the picture as <folder>/<state>.png. Meant to
// run under Xvfb (see screenshots.sh); test code, not shipped.
#include <QtCore/QCommandLineParser>
#include <QtCore/QProcess>
#include <QtGui/QGuiApplication>
#include <QtPlugin>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuickControls2/QQuickStyle>

#include <cstdio>

#include "../screen_rig.h"

Q_IMPORT_QML_PLUGIN(PellumarPlugin)

namespace {

class Camera : public QObject {
  Q_OBJECT
 public:
  Camera(QString folder, QStringList states) : folder_(std::move(folder)), states_(std::move(states)) {}
  Q_INVOKABLE QStringList states() const { return states_; }
  // Takes the picture of the drawn screen; false when import failed.
  Q_INVOKABLE bool shoot(const QString& state) {
    const QString file = folder_ + "/" + state + ".png";
    const int code = QProcess::execute("import", {"-window", "root", file});
    std::printf("%s %s\n", code == 0 ? "took" : "FAILED", qPrintable(file));
    std::fflush(stdout);
    return code == 0;
  }
  Q_INVOKABLE void done(int failures) { QCoreApplication::exit(failures == 0 ? 0 : 1); }

 private:
  QString folder_;
  QStringList states_;
};

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle("Material");
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  QStringList args = app.arguments();
  if (args.size() < 4) {
    std::fprintf(stderr, "usage: pellumar_screens DRIVER.qml FOLDER STATE...\n");
    return 2;
  }
  const QString driver = args[1];
  Camera camera(args[2], args.mid(3));
  pellumar::ui::testing::ScreenRig rig;
  QQmlApplicationEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  engine.rootContext()->setContextProperty("rig", &rig);
  engine.rootContext()->setContextProperty("camera", &camera);
  engine.load(QUrl::fromLocalFile(driver));
  if (engine.rootObjects().isEmpty()) return 1;
  return app.exec();
}

#include "screen_driver.moc"
