import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import Pellumar

// The recovery key, shown once: copy it, save it as a text file, and say so.
CenterCard {
  id: screen
  required property AppModel app
  // Asks where to save; gives a promise of the chosen path, "" when
  // cancelled. The platform's save dialog unless a test gives its own.
  property var choosePath: null
  // The folder the platform's save dialog opens in, and the name it offers.
  property url saveFolder: app.documentsFolder
  readonly property string saveName: "Orlund Pellumar recovery key.txt"
  property var _live: ({ on: true })
  property var _pending: null
  cardWidth: 560

  AppTitle { subtitle: "This is your recovery key. It is shown only once." }
  Rectangle {
    implicitHeight: keyText.implicitHeight + 32
    radius: 12
    color: Theme.primaryContainer
    TextEdit {
      id: keyText
      objectName: "keyText"
      anchors.fill: parent
      anchors.margins: 16
      text: screen._lines(screen.app.recoveryKey, width)
      readOnly: true
      selectByMouse: true
      wrapMode: TextEdit.Wrap
      horizontalAlignment: TextEdit.AlignHCenter
      verticalAlignment: TextEdit.AlignVCenter
      color: Theme.onPrimaryContainer
      selectionColor: Theme.primary
      selectedTextColor: Theme.onPrimary
      font.family: Theme.monospaceFamily
      font.pointSize: 20
      font.weight: Font.DemiBold
      font.letterSpacing: 1.5
    }
    FontMetrics { id: keyMetrics; font: keyText.font }
  }
  RowLayout {
    spacing: 12
    OutlinedButton {
      objectName: "copyButton"
      text: "Copy"
      icon.source: Theme.icon("copy")
      Layout.fillWidth: true
      onClicked: screen.app.copyText(screen.app.recoveryKey)
    }
    OutlinedButton {
      objectName: "saveButton"
      text: "Save as text file"
      icon.source: Theme.icon("save")
      Layout.fillWidth: true
      onClicked: screen._saveFile()
    }
  }
  Label {
    text: "If you forget your password, this key is the only way back into your encrypted files. Nobody, including us, can recover them without your password or this key. Print it or save it somewhere safe and offline."
    wrapMode: Text.Wrap
  }
  AppCheckBox {
    id: savedBox
    objectName: "savedBox"
    text: "I saved my recovery key somewhere safe"
  }
  AppButton {
    objectName: "continueButton"
    text: "Continue"
    enabled: savedBox.checked
    onClicked: screen.app.recoverySaved()
  }

  // The platform's dialog, made afresh for each save. Not every platform's
  // dialog asks before replacing a file (Qt's own does not): the screen
  // asks itself, the same way everywhere.
  Component {
    id: dialogComponent
    FileDialog {
      id: dialog
      // Qt's own dialog (where the system has none; the system's dialogs
      // have no parts of it in the window) takes a typed name or path
      // wrongly: it joins a whole path to its folder, reads "#" and "%" as
      // parts of a web address, and once the user went into another folder
      // it empties the name and keeps Save greyed out whatever is typed.
      // The screen keeps what the user typed last, enables Save while there
      // is a name, and saves under the typed name itself when Save or Enter
      // leaves the dialog open.
      property string typed: ""
      property var _name: null
      property var _save: null
      property Connections _nameEdits: Connections {
        target: dialog._name
        ignoreUnknownSignals: true
        function onTextEdited() {
          dialog.typed = dialog._name.text
          if (dialog._save) dialog._save.enabled = dialog.typed !== ""
        }
        function onAccepted() { screen._takeTyped(dialog) }
      }
      property Connections _saveClicks: Connections {
        target: dialog._save
        ignoreUnknownSignals: true
        function onClicked() { screen._takeTyped(dialog) }
      }
      title: "Save your recovery key"
      fileMode: FileDialog.SaveFile
      acceptLabel: "Save"
      options: FileDialog.DontConfirmOverwrite
      nameFilters: ["Files (*.txt)"]
      defaultSuffix: "txt"
      onVisibleChanged: {
        if (!visible) return
        _name = screen._findIn(screen.Overlay.overlay, i => i.objectName === "fileNameTextField")
        _save = _name ? screen._findIn(screen.Overlay.overlay,
                                       i => i.clicked !== undefined && i.text === acceptLabel) : null
      }
      onAccepted: screen._chosen(screen.app.savePath(currentFolder, selectedFile, typed, screen.saveName, defaultSuffix))
      onRejected: screen._chosen("")
    }
  }
  property var _dialog: null
  // The platform's dialog, for the tests.
  readonly property alias saveDialog: screen._dialog
  function _findIn(item, wanted) {
    if (!item) return null
    if (wanted(item)) return item
    for (let k = 0; k < item.children.length; ++k) {
      const found = _findIn(item.children[k], wanted)
      if (found) return found
    }
    return null
  }
  // After Save or Enter in Qt's own dialog, once the dialog had its turn:
  // still open with the name the user typed showing, the file is that name.
  function _takeTyped(dialog) {
    Qt.callLater(() => {
      if (dialog !== _dialog || !_pending || dialog.typed === "" || !dialog._name || dialog._name.text !== dialog.typed)
        return
      _chosen(app.savePath(dialog.currentFolder, "", dialog.typed, saveName, dialog.defaultSuffix))
      dialog.close()
    })
  }
  function _chosen(path) {
    if (_dialog) { _dialog.destroy(); _dialog = null }
    if (_pending) { const p = _pending; _pending = null; p(path) }
  }
  function _platformChoose() {
    if (_dialog) return Promise.resolve("")  // one at a time
    _dialog = dialogComponent.createObject(screen)
    // The name is offered as the file chosen in the folder: the dialog
    // puts it in its name field.
    const folder = String(saveFolder).replace(/\/+$/, "")
    _dialog.currentFolder = folder
    _dialog.selectedFile = folder + "/" + encodeURIComponent(saveName)
    return new Promise(resolve => { _pending = resolve; _dialog.open() })
  }

  // The key in two lines of four groups: it never fits the card on one
  // line at its size, and a line broken where the width ends splits its
  // groups unevenly. A narrower window gets as many whole groups on a line
  // as its width holds: the line breaks are the screen's own, since the
  // text's line breaking keeps a dash with a digit after it.
  function _lines(key, width) {
    const groups = key.split("-")
    if (groups.length !== 8) return key
    let perLine = 4
    while (perLine > 1 && width > 0
           && keyMetrics.advanceWidth(groups.slice(0, perLine).join("-")) > width - 2)
      --perLine
    const lines = []
    for (let i = 0; i < groups.length; i += perLine)
      lines.push(groups.slice(i, i + perLine).join("-"))
    return lines.join("\n")
  }

  function _saveFile() {
    const live = _live
    const ask = choosePath ? choosePath : _platformChoose
    ask().then(path => {
      if (!path || !app.fileExists(path)) return path
      // Nobody left to ask: a file already there stays as it is.
      if (!live.on) return ""
      const name = path.split(/[\\/]/).pop()
      return Confirm.confirm(screen, "A file of that name is already there. Replacing it loses what it holds.",
                             "Replace \"" + name + "\"?", "Replace", true).then(yes => yes && live.on ? path : "")
    }).then(path => {
      if (!path) return
      return app.saveRecoveryKey(path).then(
        saved => { if (live.on) Notify.show("Saved to " + saved) },
        e => { if (live.on) Notify.showError(e) })
    })
  }
  Component.onDestruction: _live.on = false
}
