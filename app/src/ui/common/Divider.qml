import QtQuick
import Pellumar

// A thin line between blocks.
Rectangle {
  implicitHeight: 1
  color: Theme.outlineVariant
}
