// The media module's one exported symbol: the table of its routines.
#include "src/core/thumbs/media_module.h"
#include "src/media/media_module_impl.h"

extern "C" __attribute__((visibility("default"))) const pellumar::MediaModule* pellumarMediaModule() {
  static constexpr pellumar::MediaModule table{
      .version = pellumar::kMediaModuleVersion,
      .libraryPreview = pellumar::media::libraryPreview,
      .jpegOf = pellumar::media::jpegOf,
      .endPreviewWorker = pellumar::media::endPreviewWorker,
      .videoImage = pellumar::media::videoImage,
  };
  return &table;
}
