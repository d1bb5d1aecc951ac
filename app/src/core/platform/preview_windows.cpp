// Previews on Windows: the shell's image of a file first (videos get only
// that), else the file decoded, turned upright and scaled through the
// Windows Imaging Component, which also encodes every preview as JPEG. COM
// is initialised apartment-threaded around each call, on whichever worker
// thread makes it.
#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>
#include <wincodec.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "src/core/platform/preview_windows.h"

#include "src/core/storage/file_system.h"
#include "src/core/thumbs/orientation.h"
#include "src/core/thumbs/thumbs.h"

namespace pellumar {

namespace fs = std::filesystem;

namespace {

// COM for the calling thread, apartment-threaded; uninitialised again only
// when this call initialised it.
class ComScope {
 public:
  // A thread whose COM already runs apartment-threaded gives S_FALSE, which also counts as success
  // and needs its own CoUninitialize. A thread set up in another mode gives a failure: its COM
  // stays in use and the destructor leaves it alone.
  ComScope() : ok_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~ComScope() {
    if (ok_) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool ok_;
};

// An interface pointer released when it goes.
template <class T>
class Com {
 public:
  Com() = default;
  ~Com() {
    if (p_) p_->Release();
  }
  // A copy would release the same interface twice.
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  // The slot is handed over without releasing what it holds, so out() and outVoid() are for a
  // pointer that is still empty; a second use would leak the first interface.
  T** out() { return &p_; }
  void** outVoid() { return reinterpret_cast<void**>(&p_); }

 private:
  T* p_ = nullptr;
};

// The returned pointer only tells success: it is `f` itself, which keeps ownership, or null. The
// calling thread needs a live ComScope first.
Com<IWICImagingFactory>* newFactory(Com<IWICImagingFactory>& f) {
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              f.outVoid())))
    return nullptr;
  return &f;
}

// Blue, green, red rows without padding as a baseline JPEG of quality 75
// without metadata.
std::optional<std::string> encodeBgr(const std::string& bgr, int width, int height) {
  // Declared before every Com pointer, so it is destroyed after them: the interfaces are released
  // while COM is still up, on the early returns too.
  ComScope com;
  Com<IWICImagingFactory> factory;
  if (!newFactory(factory)) return std::nullopt;
  Com<IStream> stream;
  // TRUE lets the stream free its memory block at its last release, so the handle fetched from it
  // further down is only borrowed.
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream.out()))) return std::nullopt;
  Com<IWICBitmapEncoder> encoder;
  if (FAILED(factory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.out())) ||
      FAILED(encoder->Initialize(stream.get(), WICBitmapEncoderNoCache)))
    return std::nullopt;
  Com<IWICBitmapFrameEncode> frame;
  Com<IPropertyBag2> options;
  if (FAILED(encoder->CreateNewFrame(frame.out(), options.out()))) return std::nullopt;
  // The quality is a float from 0 to 1, so 0.75 stands for 75. It has to be written before the
  // frame's Initialize, which takes the options.
  PROPBAG2 quality{};
  quality.pstrName = const_cast<LPOLESTR>(L"ImageQuality");
  VARIANT value{};
  value.vt = VT_R4;
  value.fltVal = 0.75f;
  if (FAILED(options->Write(1, &quality, &value)) || FAILED(frame->Initialize(options.get())) ||
      FAILED(frame->SetSize(UINT(width), UINT(height))))
    return std::nullopt;
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  // The encoder may succeed yet put the nearest format it supports into `format`; going on with
  // another one would misread the three-byte pixels.
  if (FAILED(frame->SetPixelFormat(&format)) || !IsEqualGUID(format, GUID_WICPixelFormat24bppBGR))
    return std::nullopt;
  // Rows follow each other with no rounding up to four bytes: a width of 5 gives a stride of 15,
  // not 16.
  const UINT stride = UINT(width) * 3;
  // The frame is committed before the encoder; only after both is the JPEG in the stream complete.
  if (FAILED(frame->WritePixels(UINT(height), stride, UINT(bgr.size()),
                                reinterpret_cast<BYTE*>(const_cast<char*>(bgr.data())))) ||
      FAILED(frame->Commit()) || FAILED(encoder->Commit()))
    return std::nullopt;
  HGLOBAL memory = nullptr;
  if (FAILED(GetHGlobalFromStream(stream.get(), &memory))) return std::nullopt;
  // The length comes from the stream, since the memory block behind it can be larger than what was
  // written.
  STATSTG stat{};
  if (FAILED(stream->Stat(&stat, STATFLAG_NONAME))) return std::nullopt;
  const void* bytes = GlobalLock(memory);
  if (!bytes) return std::nullopt;
  std::string out(static_cast<const char*>(bytes), size_t(stat.cbSize.QuadPart));
  GlobalUnlock(memory);
  return out;
}

std::string swapRedBlue(std::string pixels) {
  // The swap is its own inverse, so it serves both directions: bytes 1 2 3 become 3 2 1. An
  // incomplete pixel at the end is left as it is.
  for (size_t i = 0; i + 2 < pixels.size(); i += 3) std::swap(pixels[i], pixels[i + 2]);
  return pixels;
}

// The file's bytes through the system's calls, at any length of path.
std::optional<std::string> readAll(const fs::path& file) {
  try {
    return platformFileSystem()->readFile(file);
  } catch (const FileError&) {
    return std::nullopt;
  }
}

// The image decoded from its bytes (the format told by them), as red,
// green, blue rows.
std::optional<platform::RgbImage> decodeBytes(const std::string& bytes) {
  ComScope com;
  Com<IWICImagingFactory> factory;
  if (!newFactory(factory)) return std::nullopt;
  Com<IWICStream> stream;
  // The stream reads from `bytes` without copying them, so they must stay unchanged until the
  // pixels are copied out below.
  if (FAILED(factory->CreateStream(stream.out())) ||
      FAILED(stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())), DWORD(bytes.size()))))
    return std::nullopt;
  Com<IWICBitmapDecoder> decoder;
  if (FAILED(factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.out())))
    return std::nullopt;
  Com<IWICBitmapFrameDecode> frame;
  // Of a file with several images, the first is taken.
  if (FAILED(decoder->GetFrame(0, frame.out()))) return std::nullopt;
  Com<IWICFormatConverter> converter;
  if (FAILED(factory->CreateFormatConverter(converter.out())) ||
      FAILED(converter->Initialize(frame.get(), GUID_WICPixelFormat24bppBGR, WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom)))
    return std::nullopt;
  UINT w = 0, h = 0;
  // The limit of 715,827,882 pixels keeps the three-byte buffer within 2^31 bytes, so the UINT
  // sizes below cannot overflow: 26,000 x 26,000 passes, 27,000 x 27,000 is refused. The product
  // is taken in 64 bits for the same reason.
  if (FAILED(converter->GetSize(&w, &h)) || w == 0 || h == 0 || uint64_t(w) * h > (uint64_t(1) << 31) / 3)
    return std::nullopt;
  platform::RgbImage image{int(w), int(h), std::string(size_t(w) * h * 3, '\0')};
  if (FAILED(converter->CopyPixels(nullptr, w * 3, UINT(image.pixels.size()), reinterpret_cast<BYTE*>(image.pixels.data()))))
    return std::nullopt;
  image.pixels = swapRedBlue(std::move(image.pixels));
  return image;
}

}  // namespace

namespace platform {

std::optional<RgbImage> decodeImage(const fs::path& file) {
  const std::optional<std::string> bytes = readAll(file);
  return bytes ? decodeBytes(*bytes) : std::nullopt;
}

// The bitmap stays the caller's; its pixels are copied out and the handle is not deleted here.
std::optional<RgbImage> rgbOfBitmap(void* handle) {
  auto* bitmap = static_cast<HBITMAP>(handle);
  BITMAP description{};
  if (GetObjectW(bitmap, sizeof description, &description) == 0) return std::nullopt;
  const int w = int(description.bmWidth), h = description.bmHeight < 0 ? -int(description.bmHeight) : int(description.bmHeight);
  if (w <= 0 || h <= 0) return std::nullopt;
  // Four bytes a pixel keep each row a multiple of four, as GetDIBits lays rows out, so no padding
  // has to be skipped.
  std::vector<unsigned char> bgra(size_t(w) * size_t(h) * 4);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;  // rows top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  HDC screen = GetDC(nullptr);
  const int lines = screen ? GetDIBits(screen, bitmap, 0, UINT(h), bgra.data(), &info, DIB_RGB_COLORS) : 0;
  if (screen) ReleaseDC(nullptr, screen);
  if (lines == 0) return std::nullopt;
  RgbImage image{w, h, std::string(size_t(w) * size_t(h) * 3, '\0')};
  // Blue, green, red and a fourth byte become red, green, blue; the fourth is dropped without
  // blending.
  for (size_t i = 0, n = size_t(w) * size_t(h); i < n; ++i) {
    image.pixels[i * 3] = char(bgra[i * 4 + 2]);
    image.pixels[i * 3 + 1] = char(bgra[i * 4 + 1]);
    image.pixels[i * 3 + 2] = char(bgra[i * 4]);
  }
  return image;
}

std::optional<RgbImage> shellImage(const fs::path& file, int size) {
  ComScope com;
  Com<IShellItemImageFactory> factory;
  if (FAILED(SHCreateItemFromParsingName(file.c_str(), nullptr, IID_IShellItemImageFactory, factory.outVoid())))
    return std::nullopt;
  HBITMAP bitmap = nullptr;
  // The flag allows an image larger than `size`, so its real dimensions are those in the result.
  const HRESULT got = factory->GetImage(SIZE{size, size}, SIIGBF_BIGGERSIZEOK, &bitmap);
  if (FAILED(got) || !bitmap) return std::nullopt;
  std::optional<RgbImage> image = rgbOfBitmap(bitmap);
  // GetImage leaves the bitmap to its caller, so it is deleted here, whether or not the copy
  // succeeded.
  DeleteObject(bitmap);
  // Wine's shell answers every photo with a single pixel: no image.
  if (image && image->width <= 1 && image->height <= 1) return std::nullopt;
  return image;
}

}  // namespace platform

std::optional<std::string> libraryPreview(const fs::path& file) {
  // The file is read once: the same bytes give both the pixels and the orientation.
  const std::optional<std::string> bytes = readAll(file);
  if (!bytes) return std::nullopt;
  const std::optional<platform::RgbImage> stored = decodeBytes(*bytes);
  if (!stored) return std::nullopt;
  const SampleGrid g(stored->width, stored->height, jpegOrientation(*bytes));
  // Sampled straight into the upright preview, blue first for the encoder.
  std::string bgr(size_t(g.width) * size_t(g.height) * 3, '\0');
  for (int y = 0; y < g.height; ++y) {
    for (int x = 0; x < g.width; ++x) {
      // The grid's `cols` and `rows` index the stored image. For a quarter turn the axes trade
      // places: the preview's row y picks the stored column and its column x the stored row.
      const int sx = g.swapped ? g.cols[size_t(y)] : g.cols[size_t(x)];
      const int sy = g.swapped ? g.rows[size_t(x)] : g.rows[size_t(y)];
      const char* from = stored->pixels.data() + (size_t(sy) * size_t(stored->width) + size_t(sx)) * 3;
      char* to = bgr.data() + (size_t(y) * size_t(g.width) + size_t(x)) * 3;
      to[0] = from[2];
      to[1] = from[1];
      to[2] = from[0];
    }
  }
  return encodeBgr(bgr, g.width, g.height);
}

std::optional<std::string> jpegOf(const platform::RgbImage& rgb) {
  // The encoder takes width and height on trust, so the buffer must match them exactly: 2 x 2
  // pixels need 12 bytes.
  if (rgb.width <= 0 || rgb.height <= 0 || rgb.pixels.size() != size_t(rgb.width) * size_t(rgb.height) * 3)
    return std::nullopt;
  return encodeBgr(swapRedBlue(rgb.pixels), rgb.width, rgb.height);
}

// Nothing of the image layers outlives a call.
void endPreviewWorker() {}

}  // namespace pellumar
