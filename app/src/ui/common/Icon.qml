import QtQuick
import QtQuick.Controls.impl as Impl

// One of the app's icons (a file of ../icons) in a colour.
Impl.IconImage {
  property string glyph
  property int size: 24
  source: glyph ? "qrc:/Pellumar/icons/" + glyph + ".svg" : ""
  sourceSize.width: size
  sourceSize.height: size
}
