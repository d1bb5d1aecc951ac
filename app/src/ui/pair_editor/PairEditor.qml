import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import Pellumar

// A new sync pair, or the settings of one: the name, the two folders and
// the account, the encryption choice, photos and videos only, and whether
// deletions reach the cloud. Nothing is saved before a save succeeds; the
// folders, the account and the encryption choice of a pair never change.
Page {
  id: editor
  objectName: "pairEditor"
  required property AppModel app
  // The pair being edited ({id, name, ...} of app.pairs), or null.
  property var pair: null
  readonly property bool _editing: pair !== null
  // Asks for a folder; gives a promise of its path, "" when cancelled. The
  // platform's folder dialog unless a test gives its own.
  property var choosePath: null
  // The editor asks to be closed (back, Escape, Cancel, or after a save).
  signal closed()
  focus: true
  // Escape leaves as the back arrow does (a dialog or list open over the
  // editor takes it first).
  Keys.onEscapePressed: closed()
  Keys.onBackPressed: closed()

  property string localFolder: ""
  property string accountId: ""
  // "yes", "no" or "" (not chosen).
  property string encryption: ""
  property bool _mediaOnly: true
  property bool _mirror: false
  property bool cloudTouched: false
  property var _live: ({ on: true })
  readonly property alias _name: nameField
  readonly property alias _cloud: cloudField

  Component.onCompleted: {
    if (_editing) {
      nameField.text = pair.name
      cloudField.text = pair.cloudPath
      localFolder = pair.localPath
      accountId = pair.accountId
      encryption = pair.encrypt ? "yes" : "no"
      _mediaOnly = pair.mediaOnly
      _mirror = pair.mirrorDeletes
      cloudTouched = true
    } else if (app.accounts.length === 1) {
      accountId = app.accounts[0].id
    }
  }
  Component.onDestruction: _live.on = false

  header: ToolBar {
    Material.background: Theme.surface
    Material.foreground: Theme.onSurface
    RowLayout {
      anchors.fill: parent
      spacing: 8
      IconButton {
        objectName: "backButton"
        icon.source: Theme.icon("back")
        onClicked: editor.closed()
      }
      Label {
        objectName: "editorTitle"
        text: editor._editing ? "Edit pair" : "New sync pair"
        font.pointSize: 16
        elide: Text.ElideRight
        Layout.fillWidth: true
      }
    }
  }

  Flickable {
    id: flick
    anchors.fill: parent
    contentHeight: form.implicitHeight + 56
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}
    ScrollToFocus { flickable: flick }
    ColumnLayout {
      id: form
      x: 28
      y: 28
      width: Math.min(720, editor.width - 56)
      spacing: 10

      AppTextField {
        id: nameField
        objectName: "nameField"
        placeholderText: "Name"
        hint: "Phone photos"
        Layout.fillWidth: true
        onTextChanged: editor._followName()
        // Editing, the name is the form's one field: Enter saves.
        onAccepted: if (editor._editing) editor._save()
      }

      Heading { text: "Folder on this PC" }
      RowLayout {
        Layout.fillWidth: true
        spacing: 12
        Label {
          objectName: "localFolder"
          text: editor.localFolder !== "" ? editor.localFolder : "Not picked yet"
          color: editor.localFolder !== "" ? Theme.onSurface : Theme.onSurfaceVariant
          elide: Text.ElideMiddle
          Layout.fillWidth: true
        }
        AppButton {
          objectName: "pickButton"
          kind: "tonal"
          visible: !editor._editing
          text: "Pick"
          icon.source: Theme.icon("folder")
          onClicked: editor._pickLocal()
        }
      }

      Label { text: "Cloud account"; topPadding: 8 }
      AppComboBox {
        id: accountBox
        objectName: "accountBox"
        enabled: !editor._editing
        Layout.fillWidth: true
        textRole: "text"
        valueRole: "id"
        model: editor.app.accounts.map(a => ({ id: a.id, text: a.kind + ": " + a.label }))
        currentIndex: model.findIndex(a => a.id === editor.accountId)
        displayText: currentIndex < 0 ? "" : currentText
        // The account stays readable when it cannot be changed.
        contentItem: Label {
          leftPadding: 6
          text: accountBox.displayText
          font: accountBox.font
          color: accountBox.enabled ? Theme.onSurface : Theme.disabledContent
          verticalAlignment: Text.AlignVCenter
          elide: Text.ElideRight
        }
        onActivated: index => editor.accountId = model[index].id
      }

      AppTextField {
        id: cloudField
        objectName: "cloudField"
        placeholderText: "Cloud folder"
        Layout.topMargin: 8
        enabled: !editor._editing
        Layout.fillWidth: true
        onTextEdited: editor.cloudTouched = true
        // The form's last field: Enter creates the pair.
        onAccepted: editor._save()
      }
      Label {
        text: "Created if it doesn't exist. Pellumar can only see folders it created itself."
        font.pointSize: 10
        color: Theme.onSurfaceVariant
        wrapMode: Text.Wrap
        Layout.fillWidth: true
      }

      Heading { text: "Encrypt before uploading?" }
      Label {
        objectName: "encryptNote"
        text: editor._editing ? "Fixed for this pair. To change it, make a new pair to a new cloud folder."
                              : "Pick one. This can't be changed later for this cloud folder."
        color: Theme.onSurfaceVariant
        wrapMode: Text.Wrap
        Layout.fillWidth: true
      }
      Row {
        spacing: 0
        Repeater {
          model: [{ value: "yes", text: "Yes, encrypt", icon: "lock" }, { value: "no", text: "No, upload as is", icon: "lock_open" }]
          Button {
            id: segment
            required property var modelData
            required property int index
            objectName: "segment_" + modelData.value
            readonly property bool selected: editor.encryption === modelData.value
            readonly property color labelColor: !enabled ? Theme.disabledContent
                                                : selected ? Theme.onSecondaryContainer : Theme.onSurface
            // Opaque: the joined halves cover the rounded inner corners.
            readonly property color fill: !selected ? "transparent"
                                          : enabled ? Theme.secondaryContainer
                                          : Qt.tint(Theme.background, Theme.disabledContainer)
            enabled: !editor._editing
            // Its focus ring over the segment beside it.
            z: visualFocus ? 1 : 0
            text: modelData.text
            icon.source: Theme.icon(selected ? "check" : modelData.icon)
            icon.color: labelColor
            icon.width: 18
            icon.height: 18
            flat: true
            font.capitalization: Font.MixedCase
            font.weight: Font.Medium
            font.pixelSize: 14
            topInset: 4
            bottomInset: 4
            Material.foreground: labelColor
            contentItem: IconLabel {
              spacing: 8
              display: segment.display
              icon: segment.icon
              text: segment.text
              font: segment.font
              color: segment.labelColor
            }
            // The segments join into one pill: the first rounded on the
            // left, the last on the right, a line between them.
            background: Item {
              id: segmentShape
              implicitWidth: 180
              implicitHeight: 40
              FocusRing { control: segment; target: segmentShape; shapeRadius: segmentShape.height / 2 }
              Rectangle {
                anchors.fill: parent
                radius: height / 2
                color: segment.fill
                border.width: 1
                border.color: segment.enabled ? Theme.outline : Theme.disabledContainer
              }
              Rectangle {
                x: segment.index === 0 ? parent.width / 2 : 0
                width: parent.width / 2
                height: parent.height
                color: segment.selected ? segment.fill : Theme.background
                Rectangle { width: parent.width; height: 1; color: segment.enabled ? Theme.outline : Theme.disabledContainer }
                Rectangle {
                  y: parent.height - 1
                  width: parent.width
                  height: 1
                  color: segment.enabled ? Theme.outline : Theme.disabledContainer
                }
                Rectangle {
                  visible: segment.index === 0
                  x: parent.width - 1
                  width: 1
                  height: parent.height
                  color: segment.enabled ? Theme.outline : Theme.disabledContainer
                }
              }
            }
            onClicked: editor.encryption = selected ? "" : modelData.value
            Keys.onReturnPressed: event => press(event)
            Keys.onEnterPressed: event => press(event)
            function press(event) {
              event.accepted = enabled
              if (enabled) clicked()
            }
          }
        }
      }
      Label {
        objectName: "encryptExplanation"
        visible: editor.encryption !== ""
        text: editor.encryption === "yes"
              ? "Files and their names are scrambled on this PC before upload. Small encrypted previews are made for the viewer."
              : editor.encryption === "no" ? "Files upload normally. Anyone with access to the cloud account can open them." : ""
        wrapMode: Text.Wrap
        Layout.fillWidth: true
      }

      SwitchRow {
        objectName: "mediaOnlyRow"
        Layout.fillWidth: true
        Layout.topMargin: 8
        title: "Photos and videos only"
        subtitle: "Skips everything else (documents, zip files and so on)."
        checked: editor._mediaOnly
        onToggledTo: on => editor._mediaOnly = on
      }
      SwitchRow {
        objectName: "mirrorRow"
        Layout.fillWidth: true
        title: "Also delete in the cloud"
        subtitle: "Off: the cloud keeps everything, even if you delete it here (best for backups)."
        checked: editor._mirror
        onToggledTo: on => editor._setMirror(on)
      }

      RowLayout {
        Layout.fillWidth: true
        Layout.topMargin: 12
        spacing: 8
        Item { Layout.fillWidth: true }
        AppButton {
          objectName: "cancelButton"
          text: "Cancel"
          kind: "text"
          onClicked: editor.closed()
        }
        AppButton {
          objectName: "saveButton"
          text: editor._editing ? "Save" : "Create pair"
          onClicked: editor._save()
        }
      }
    }
  }

  // A switch with its title and subtitle; the switch shows `checked` and
  // reports a click as toggledTo, leaving the change to its owner.
  component SwitchRow: RowLayout {
    id: row
    property alias title: titleLabel.text
    property alias subtitle: subtitleLabel.text
    property bool checked: false
    readonly property alias control: control
    signal toggledTo(bool on)
    spacing: 12
    ColumnLayout {
      Layout.fillWidth: true
      spacing: 2
      Label { id: titleLabel; font.pointSize: 12; Layout.fillWidth: true }
      Label {
        id: subtitleLabel
        color: Theme.onSurfaceVariant
        font.pointSize: 10
        wrapMode: Text.Wrap
        Layout.fillWidth: true
      }
    }
    AppSwitch {
      id: control
      objectName: "switch"
      checked: row.checked
      onToggled: {
        const on = checked
        checked = Qt.binding(() => row.checked)
        row.toggledTo(on)
      }
    }
  }

  function _followName() {
    if (_editing || cloudTouched) return
    const name = nameField.text.trim()
    cloudField.text = name === "" ? "" : "Pellumar/" + name
  }

  // The platform's folder dialog, made when first asked for.
  Component {
    id: dialogComponent
    FolderDialog {
      title: "Pick the folder on this PC"
      onAccepted: editor._chosen(editor.app.localPath(selectedFolder))
      onRejected: editor._chosen("")
    }
  }
  property var _dialog: null
  property var _pending: null
  // The platform's dialog, for the tests.
  readonly property alias folderDialog: editor._dialog
  function _chosen(path) {
    if (_pending) { const p = _pending; _pending = null; p(path) }
  }
  // The dialog opens in the folder picked so far, else in the user's
  // pictures folder, else in the home folder.
  function _startFolder() {
    return localFolder === "" ? app.picturesFolder() : app.fileUrl(localFolder)
  }
  function _platformChoose() {
    if (!_dialog) _dialog = dialogComponent.createObject(editor)
    _dialog.currentFolder = _startFolder()
    return new Promise(resolve => { _pending = resolve; _dialog.open() })
  }

  function _pickLocal() {
    const live = _live
    const ask = choosePath ? choosePath : _platformChoose
    return ask().then(path => {
      if (!live.on || !path) return
      localFolder = path
      if (nameField.text.trim() === "") {
        const pieces = path.split(/[\\/]/).filter(p => p !== "")
        if (pieces.length > 0) nameField.text = pieces[pieces.length - 1]
      }
    })
  }

  function _setMirror(on) {
    if (!on) {
      _mirror = false
      return Promise.resolve()
    }
    const live = _live
    const message = "When you delete a photo or video on this PC, Pellumar will delete the cloud copy too on the next run. " +
        "Deleted Google Drive files go to Drive's trash first.\n\nIf a run would delete more than " +
        app.deleteSafetyLimit + " files, it stops and asks you first. Leave this off if the cloud is your backup."
    return Confirm.confirm(editor, message, "Also delete in the cloud?", "Turn on", true).then(yes => {
      if (yes && live.on) _mirror = true
    })
  }

  function _save() {
    const name = nameField.text.trim()
    const cloud = cloudField.text.trim()
    let problem = ""
    if (name === "") problem = "Give the pair a name."
    else if (localFolder === "") problem = "Pick the folder on this PC."
    else if (accountId === "") problem = "Pick a cloud account."
    else if (cloud === "") problem = "Type the cloud folder, for example Pellumar/Photos."
    else if (encryption === "") problem = "Choose whether to encrypt before uploading."
    else if (!_editing) problem = app.cloudFolderClash(accountId, cloud)
    if (problem !== "") {
      Notify.showError(problem)
      return Promise.resolve(false)
    }
    const saved = _editing
        ? { id: pair.id, name: name, mediaOnly: _mediaOnly, mirrorDeletes: _mirror }
        : { id: app.newPairId(), name: name, localPath: localFolder, accountId: accountId, cloudPath: cloud,
            encrypt: encryption === "yes", mediaOnly: _mediaOnly, mirrorDeletes: _mirror }
    const live = _live
    return app.savePair(saved).then(() => {
      if (live.on) closed()
      return true
    }, e => {
      if (live.on) Notify.showError(e)
      return false
    })
  }
}
