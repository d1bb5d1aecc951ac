import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import Pellumar

// An entry of a menu; one that cannot be chosen yet stays readable.
MenuItem {
  id: item
  readonly property color labelColor: enabled ? Theme.onSurface : Theme.disabledContent
  icon.color: labelColor
  contentItem: IconLabel {
    leftPadding: !item.mirrored ? (item.indicator && item.indicator.visible ? item.indicator.width + item.spacing : 0) : 0
    spacing: item.spacing
    mirrored: item.mirrored
    display: item.display
    alignment: Qt.AlignLeft
    icon: item.icon
    text: item.text
    font: item.font
    color: item.labelColor
  }
}
