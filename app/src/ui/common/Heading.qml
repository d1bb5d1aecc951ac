import QtQuick
import QtQuick.Controls
import Pellumar

// The heading of a block of a page or form.
Label {
  font.pointSize: 13
  font.weight: Font.DemiBold
  color: Theme.primary
  topPadding: 8
}
