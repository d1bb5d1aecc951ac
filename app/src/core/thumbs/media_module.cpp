/*
 * Loads the preview code from a separate shared library on first need and forwards calls to it.
 * The first call to mediaModule() tries the candidate paths and keeps the function table it finds;
 * the preview, JPEG and video calls go through that table. A failure is kept too, so later calls
 * throw the same error without trying again.
 */
#include "src/core/thumbs/media_module.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <vector>

#include "src/core/failure.h"
#include "src/core/media/media.h"
#include "src/core/platform/memory.h"
#include "src/core/thumbs/thumbs.h"

namespace pellumar {

namespace fs = std::filesystem;

namespace {

std::once_flag loadOnce;
// Atomic because mediaModuleLoaded() and endPreviewWorker() read it without passing through
// loadOnce.
std::atomic<const MediaModule*> loaded = nullptr;
std::string loadFailure;

// Beside the program first (as the app is shipped); in a build tree, where
// the programs stand in several folders, the module this tree built.
std::vector<fs::path> candidates() {
  std::vector<fs::path> out;
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) out.push_back(self.parent_path() / kMediaModuleFile);
#ifdef PELLUMAR_MEDIA_MODULE_BUILT
  out.emplace_back(PELLUMAR_MEDIA_MODULE_BUILT);
#endif
  return out;
}

const MediaModule* load() {
  for (const fs::path& file : candidates()) {
    if (!fs::exists(file)) continue;
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      loadFailure = why ? why : file.string();
      continue;
    }
    using Entry = const MediaModule* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(handle, "pellumarMediaModule"));
    const MediaModule* table = entry ? entry() : nullptr;
    // The table's functions live in the module, so closing the handle here would leave them
    // dangling.
    if (table && table->version == kMediaModuleVersion) return table;  // kept loaded
    loadFailure = file.string() + " is not the media module of this version";
    dlclose(handle);
  }
  // Still empty only when no candidate file existed; otherwise the last failed candidate's reason
  // stands.
  if (loadFailure.empty()) loadFailure = std::string(kMediaModuleFile) + " was not found beside the program";
  return nullptr;
}

}  // namespace

const MediaModule& mediaModule() {
  std::call_once(loadOnce, [] { loaded = load(); });
  const MediaModule* table = loaded;
  if (!table) throw StateError("The preview module could not be loaded: " + loadFailure);
  return *table;
}

bool mediaModuleLoaded() { return loaded != nullptr; }

std::optional<std::string> libraryPreview(const fs::path& file) { return mediaModule().libraryPreview(file); }

std::optional<std::string> jpegOf(const platform::RgbImage& image) { return mediaModule().jpegOf(image); }

// Reads the table directly, since mediaModule() could load the module, or throw, just to end a
// worker.
void endPreviewWorker() {
  if (const MediaModule* table = loaded) table->endPreviewWorker();
  else platform::releaseFreedMemory();
}

namespace platform {

// The check comes before mediaModule(), so a file that is no video neither loads the module nor
// throws when it is absent.
std::optional<RgbImage> shellImage(const fs::path& file, int size) {
  if (!isVideo(file.string())) return std::nullopt;
  return mediaModule().videoImage(file, size);
}

}  // namespace platform

}  // namespace pellumar
