// The screen driver: the app's real QML over app states prepared in named
// states, in a 1280x800 window. For each state given on the command line it
// prepares the state, waits until the frame is drawn, and has ImageMagick's
// `import -window root` take the picture as <folder>/<state>.png, or, with
// --grab-screen first, Qt's grab of the whole screen (a Windows build under
// Wine, which starts no Linux program). Meant to run under Xvfb (see
// screenshots.sh); test code, not shipped.
#include <QtCore/QCommandLineParser>
#include <QtCore/QProcess>
#include <QtGui/QGuiApplication>
#include <QtGui/QPixmap>
#include <QtGui/QScreen>
#include <QtPlugin>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuickControls2/QQuickStyle>

#include <cstdio>
#include <filesystem>

#include "../screen_rig.h"
#include "src/core/platform/platform.h"

Q_IMPORT_QML_PLUGIN(PellumarPlugin)

namespace {

class Camera : public QObject {
  Q_OBJECT
 public:
  Camera(QString folder, QStringList states, bool grabScreen)
      : folder_(std::move(folder)), states_(std::move(states)), grabScreen_(grabScreen) {}
  Q_INVOKABLE QStringList states() const { return states_; }
  // Takes the picture of the drawn screen; false when it could not be taken.
  Q_INVOKABLE bool shoot(const QString& state) {
    const QString file = folder_ + "/" + state + ".png";
    const bool took = grabScreen_ ? QGuiApplication::primaryScreen()->grabWindow(0).save(file, "PNG")
                                  : QProcess::execute("import", {"-window", "root", file}) == 0;
    std::printf("%s %s\n", took ? "took" : "FAILED", qPrintable(file));
    std::fflush(stdout);
    return took;
  }
  Q_INVOKABLE void done(int failures) { QCoreApplication::exit(failures == 0 ? 0 : 1); }

 private:
  QString folder_;
  QStringList states_;
  bool grabScreen_;
};

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle("Material");
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  QStringList args = app.arguments();
  const bool grabScreen = args.size() > 1 && args[1] == "--grab-screen";
  if (grabScreen) args.removeAt(1);
  // Under Wine the system's file dialog cannot be closed by the program (it
  // stays over every later picture): the pictures show Qt's own there.
  if (grabScreen) QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
  if (args.size() < 4) {
    std::fprintf(stderr, "usage: pellumar_screens [--grab-screen] DRIVER.qml FOLDER STATE...\n");
    return 2;
  }
  const QString driver = args[1];
  // The folder made whole now: a state may move to a folder on another
  // drive, and Windows reads a path without one on the current drive.
  namespace platform = pellumar::platform;
  const QString folder = platform::qStringOf(std::filesystem::absolute(platform::pathFromQString(args[2])));
  Camera camera(folder, args.mid(3), grabScreen);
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
