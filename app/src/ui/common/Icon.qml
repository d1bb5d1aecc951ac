import QtQuick
import QtQuick.Controls.impl as Impl
import Pellumar

// One of the app's icons (a file of ../icons) in a colour.
Impl.IconImage {
  property string glyph
  property int size: 24
  source: glyph ? Theme.icon(glyph) : ""
  sourceSize.width: size
  sourceSize.height: size
}
