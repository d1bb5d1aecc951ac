import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Pellumar

// A page with one card centred in it, at most cardWidth wide. The card's
// items stand one under the other, each as wide as the card; the page
// scrolls when the card is taller than the window.
Flickable {
  id: page
  property int cardWidth: 460
  default property alias items: column.data
  readonly property alias column: column

  contentWidth: width
  contentHeight: Math.max(height, card.height + 2 * margin)
  clip: true
  boundsBehavior: Flickable.StopAtBounds
  ScrollBar.vertical: ScrollBar {}
  ScrollToFocus { flickable: page }
  readonly property int margin: 24

  Card {
    id: card
    width: Math.min(page.cardWidth, page.width - 2 * page.margin)
    x: (page.width - width) / 2
    y: Math.max(page.margin, (page.height - height) / 2)
    padding: 28
    elevation: 2

    Column {
      id: column
      width: parent.width
      spacing: 14
      onChildrenChanged: {
        for (let i = 0; i < children.length; ++i) children[i].width = Qt.binding(() => column.width)
      }
    }
  }
}
