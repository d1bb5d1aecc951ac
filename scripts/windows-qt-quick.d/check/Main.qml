import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

ApplicationWindow {
    width: 480
    height: 360
    visible: true
    title: "Quick check"
    Material.theme: Material.Light
    Material.accent: Material.Teal

    header: ToolBar {
        Label {
            anchors.centerIn: parent
            text: "Material on Windows"
            font.pixelSize: 18
            color: "white"
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 12

        TextField {
            Layout.fillWidth: true
            placeholderText: "Folder"
            text: "C:\\Users\\photos"
        }
        RowLayout {
            spacing: 12
            Button { text: "Back up"; highlighted: true }
            Button { text: "Cancel"; flat: true }
            Switch { text: "Videos"; checked: true }
        }
        ProgressBar { Layout.fillWidth: true; value: 0.6 }
        Frame {
            Layout.fillWidth: true
            Label { text: "1 234 files · 5,6 GB — ÄÖÜ éè ß"; wrapMode: Text.Wrap }
        }
        Item { Layout.fillHeight: true }
    }
}
