pragma Singleton
import QtQuick

// confirm(item, message, title, label, danger): opens the confirmation
// dialog over item's window and gives a promise of the answer. The dialog
// removes itself once answered.
QtObject {
  // Made at first use: the dialog's file imports this module in turn.
  property Component dialog: null
  // The dialog shown last, for the tests.
  property var current: null

  function confirm(item, message, title, label, danger) {
    if (!dialog) dialog = Qt.createComponent("ConfirmDialog.qml")
    return new Promise(resolve => {
      const d = dialog.createObject(item.Window.window.contentItem,
                                    { title: title, message: message, confirmLabel: label, danger: !!danger })
      current = d
      d.answered.connect(yes => {
        resolve(yes)
        Qt.callLater(() => { if (current === d) current = null; d.destroy() })
      })
      d.open()
    })
  }
}
