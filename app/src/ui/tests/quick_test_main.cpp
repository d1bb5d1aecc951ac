// The screen tests: every tst_*.qml of this folder, over the app's QML
// module, with the rig of screen_rig.h as the context property `rig`.
#include <QQmlContext>
#include <QQmlEngine>
#include <QtPlugin>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuickTest/quicktest.h>

#include "screen_rig.h"

Q_IMPORT_QML_PLUGIN(PellumarPlugin)

class Setup : public QObject {
  Q_OBJECT
 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/"));
    auto* rig = new pellumar::ui::testing::ScreenRig;
    rig->setParent(engine);
    engine->rootContext()->setContextProperty("rig", rig);
  }
};

QUICK_TEST_MAIN_WITH_SETUP(pellumar_ui, Setup)

#include "quick_test_main.moc"
