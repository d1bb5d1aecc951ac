import QtQuick
import QtQuick.Controls
import Pellumar

// The root view: starts the app state's start-up and shows the screen of
// the current stage. A stage's screen is kept (with what was typed in it)
// while the stage stays; a new stage drops it and makes the next one.
Item {
  id: root
  required property AppModel app
  // The stage whose screen is shown.
  readonly property string stage: app ? app.stage : "loading"
  readonly property alias screen: loader.item
  // Start-up begins when the view is made (the screenshots keep the
  // loading page by turning this off).
  property bool startsApp: true

  Component.onCompleted: if (startsApp && app && app.stage === "loading") app.init()

  Component { id: loadingPage; Item { objectName: "loadingPage"; BusyIndicator { objectName: "busy"; anchors.centerIn: parent; running: true } } }
  Component { id: setupPage; SetupScreen { app: root.app } }
  Component { id: recoveryPage; RecoveryScreen { app: root.app } }
  Component { id: unlockPage; UnlockScreen { app: root.app } }
  Component { id: homePage; HomeScreen { app: root.app } }

  function pageOf(stage) {
    switch (stage) {
    case "setup": return setupPage
    case "showRecovery": return recoveryPage
    case "locked": return unlockPage
    case "ready": return homePage
    }
    return loadingPage
  }

  Loader {
    id: loader
    anchors.fill: parent
    // The same component for the same stage: the Loader keeps its item.
    sourceComponent: root.pageOf(root.stage)
  }
}
