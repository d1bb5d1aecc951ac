pragma Singleton
import QtQuick
import Pellumar

// run(item, app): the install flow of the app's offer over item's window:
// the confirmation, the progress dialog, the failure's snack bar. The app
// ends once the installer has started; otherwise the promise resolves when
// the flow ends.
QtObject {
  property Component dialog: null
  // The progress dialog while it is shown, for the tests.
  property var progressDialog: null

  function run(item, app) {
    if (!dialog) dialog = Qt.createComponent("InstallProgress.qml")
    const win = item.Window.window
    const flow = this
    const view = {
      confirm: (title, message, label) => Confirm.confirm(item, message, title, label, false),
      shown: () => win !== null && win.visible,
      openProgress: () => {
        flow.progressDialog = dialog.createObject(win.contentItem)
        flow.progressDialog.open()
      },
      progress: fraction => {
        if (!flow.progressDialog) return
        flow.progressDialog.fraction = fraction
        flow.progressDialog.percent = app.progressPercent(fraction)
      },
      closeProgress: () => {
        if (!flow.progressDialog) return
        const d = flow.progressDialog
        flow.progressDialog = null
        d.close()
        d.destroy()
      },
      showError: text => Notify.showError(text),
    }
    return app.installUpdate(view)
  }
}
