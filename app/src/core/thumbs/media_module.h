// The image and video libraries behind the previews, and the many
// libraries they load in turn, live in a module of their own that is loaded
// at the first preview: the app's start waits for none of them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "src/core/platform/shell_image.h"

namespace pellumar {

// The routines the module gives (its entry `pellumarMediaModule` returns
// them); see thumbs.h and shell_image.h for what each does.
struct MediaModule {
  int version;
  std::optional<std::string> (*libraryPreview)(const std::filesystem::path& file);
  std::optional<std::string> (*jpegOf)(const platform::RgbImage& image);
  void (*endPreviewWorker)();
  std::optional<platform::RgbImage> (*videoImage)(const std::filesystem::path& file, int size);
};
// Changes whenever the table does: a module of another version is refused.
inline constexpr int kMediaModuleVersion = 1;
// The module's file, looked for beside the program.
inline constexpr const char* kMediaModuleFile = "pellumar-media.so";

// The module, loaded at the first call from any thread and kept; throws a
// StateError naming the reason when it cannot be loaded.
const MediaModule& mediaModule();
// Whether it was loaded.
bool mediaModuleLoaded();

}  // namespace pellumar
