import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pellumar

// A page of the home screen: the title in a large headline with the
// page's actions after it, then the page's items one under the other. The
// whole page scrolls and keeps a margin on all sides.
Flickable {
  id: page
  property alias title: titleLabel.text
  property alias actions: actionRow.data
  default property alias items: column.data
  readonly property int margin: 28

  contentWidth: width
  contentHeight: column.y + column.implicitHeight + margin
  clip: true
  boundsBehavior: Flickable.StopAtBounds
  ScrollBar.vertical: ScrollBar {}
  ScrollToFocus { flickable: page }

  RowLayout {
    id: head
    x: page.margin
    y: page.margin
    width: page.width - 2 * page.margin
    spacing: 12
    Label {
      id: titleLabel
      objectName: "pageTitle"
      font.pointSize: 26
      Layout.fillWidth: true
      elide: Text.ElideRight
    }
    Row { id: actionRow; spacing: 8 }
  }
  Column {
    id: column
    x: page.margin
    y: head.y + head.height + 20
    width: page.width - 2 * page.margin
    spacing: 12
    onChildrenChanged: {
      for (let i = 0; i < children.length; ++i)
        if (!(children[i] instanceof Repeater)) children[i].width = Qt.binding(() => column.width)
    }
  }
}
