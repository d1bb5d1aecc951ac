/*
 * Builds a small JPEG from a JPEG file while decoding only down to the last row the preview
 * samples, and encodes raw pixels as JPEG. jpegFilePreview checks the first bytes and hands the
 * open descriptor to a heap-allocated Decode; decode() fills its grid, component count and sampled
 * pixels, which go on to encodeJpeg, transposed first when the grid is swapped. Both directions
 * plug their own byte source or destination and an ErrorJump into the JPEG library. A library
 * error lands back in decode() or in encodeJpeg's lambda, so state needing destructors sits in
 * objects their callers own. useErrorJump has to run before either is entered.
 */
#include "src/media/jpeg_preview.h"

// The JPEG library's header needs the standard types declared first.
#include <cstddef>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "src/core/thumbs/orientation.h"
#include "src/core/thumbs/preview_size.h"

namespace pellumar {

namespace {

// A library error jumps back to the call that set `jump`; warnings (a file
// cut short, a stray marker) are dropped, the image is used as it decodes.
struct ErrorJump {
  // Stays the first member: the library hands back only a jpeg_error_mgr pointer, and jumpBack
  // casts that to the whole ErrorJump.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// The library requires error_exit not to return. The jump skips the frames in between without
// unwinding them, and its value 1 makes setjmp return non-zero.
[[noreturn]] void jumpBack(j_common_ptr c) { std::longjmp(reinterpret_cast<ErrorJump*>(c->err)->jump, 1); }
void dropMessage(j_common_ptr, int) {}
void dropOutput(j_common_ptr) {}

// jpeg_std_error fills in every handler, so the three replacements have to come after it.
void useErrorJump(ErrorJump& e) {
  jpeg_std_error(&e.mgr);
  e.mgr.error_exit = jumpBack;
  e.mgr.emit_message = dropMessage;
  e.mgr.output_message = dropOutput;
}

// The file read in large pieces; its end reads as an end-of-image marker
// (with a warning), as the library's own file source does.
struct FileSource {
  // First member for the same reason as in ErrorJump: the callbacks cast cinfo->src back to
  // FileSource.
  jpeg_source_mgr mgr{};
  int fd = -1;
  std::array<JOCTET, 1 << 16> buffer;

  static void init(j_decompress_ptr) {}
  static void term(j_decompress_ptr) {}
  static boolean fill(j_decompress_ptr cinfo) {
    auto* self = reinterpret_cast<FileSource*>(cinfo->src);
    ssize_t n;
    do {
      n = ::read(self->fd, self->buffer.data(), self->buffer.size());
    } while (n < 0 && errno == EINTR);
    // A read error counts as the end of the file. Since fill returns TRUE in either case, the
    // library does not suspend waiting for input.
    if (n <= 0) {
      WARNMS(cinfo, JWRN_JPEG_EOF);
      self->buffer[0] = 0xFF;
      self->buffer[1] = JPEG_EOI;
      n = 2;
    }
    self->mgr.next_input_byte = self->buffer.data();
    self->mgr.bytes_in_buffer = size_t(n);
    return TRUE;
  }
  // A skip may reach past the buffer: with count 100 and 30 bytes left, 70 remain after the refill
  // and the pointer moves on by 70. Past the end of the file each fill still supplies 2 bytes, so
  // the loop ends.
  static void skip(j_decompress_ptr cinfo, long count) {
    auto* self = reinterpret_cast<FileSource*>(cinfo->src);
    if (count <= 0) return;
    while (size_t(count) > self->mgr.bytes_in_buffer) {
      count -= long(self->mgr.bytes_in_buffer);
      fill(cinfo);
    }
    self->mgr.next_input_byte += count;
    self->mgr.bytes_in_buffer -= size_t(count);
  }

  explicit FileSource(int file) : fd(file) {
    mgr.init_source = init;
    mgr.fill_input_buffer = fill;
    mgr.skip_input_data = skip;
    mgr.resync_to_restart = jpeg_resync_to_restart;
    mgr.term_source = term;
  }
};

// The encoded bytes appended to a text reserved large enough up front; a
// text that must still grow and cannot is the library's out-of-memory error.
struct TextDestination {
  jpeg_destination_mgr mgr{};
  std::string* out;
  std::array<JOCTET, 1 << 15> buffer;

  static void init(j_compress_ptr cinfo) {
    auto* self = reinterpret_cast<TextDestination*>(cinfo->dest);
    self->mgr.next_output_byte = self->buffer.data();
    self->mgr.free_in_buffer = self->buffer.size();
  }
  // No exception may pass through the library's C frames, so a failed append only sets a flag. The
  // error is raised after the catch block, because jumping out of a handler would leave the
  // exception unfinished.
  static void put(j_compress_ptr cinfo, size_t n) {
    auto* self = reinterpret_cast<TextDestination*>(cinfo->dest);
    bool ok = true;
    try {
      self->out->append(reinterpret_cast<const char*>(self->buffer.data()), n);
    } catch (...) {
      ok = false;
    }
    if (!ok) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  }
  // Writes the whole buffer whatever free_in_buffer says; the library calls this only when the
  // buffer is full.
  static boolean empty(j_compress_ptr cinfo) {
    auto* self = reinterpret_cast<TextDestination*>(cinfo->dest);
    put(cinfo, self->buffer.size());
    init(cinfo);
    return TRUE;
  }
  // Appends the partly filled last buffer: with 32000 of 32768 bytes free, 768 are written.
  static void term(j_compress_ptr cinfo) {
    auto* self = reinterpret_cast<TextDestination*>(cinfo->dest);
    put(cinfo, self->buffer.size() - self->mgr.free_in_buffer);
  }

  explicit TextDestination(std::string& text) : out(&text) {
    mgr.init_destination = init;
    mgr.empty_output_buffer = empty;
    mgr.term_destination = term;
  }
};

// The fixed-point YCbCr to RGB conversion of JFIF.
uint8_t clamp(int v) { return uint8_t(std::clamp(v, 0, 255)); }
// The factors are scaled by 65536 (91881 is 1.402), and adding 32768 rounds to nearest. For y 100,
// cb 128, cr 228 the result is 240, 29, 100.
void toRgb(int y, int cb, int cr, uint8_t* out) {
  cb -= 128;
  cr -= 128;
  out[0] = clamp(y + ((91881 * cr + 32768) >> 16));
  out[1] = clamp(y + ((-22554 * cb - 46802 * cr + 32768) >> 16));
  out[2] = clamp(y + ((116130 * cb + 32768) >> 16));
}

// One decode, its state outside the frame the library's errors jump to.
struct Decode {
  jpeg_decompress_struct cinfo{};
  ErrorJump error;
  FileSource source;
  // Set once the create call has returned, so the destructor does not destroy a struct that was
  // never set up.
  bool created = false;
  int components = 0;  // of the preview: 1 grey, 3 RGB
  // Sample memory for one library call, per component. planePointers points at its rows and planes
  // at those pointers, so none of the inner vectors may grow once decoding starts.
  std::vector<std::vector<JSAMPLE>> planeRows;
  std::vector<std::vector<JSAMPROW>> planePointers;
  std::vector<JSAMPARRAY> planes;
  std::vector<std::pair<int, int>> rowOrder;  // (stored row, sampled row), by stored row
  std::vector<std::vector<int>> compCols;     // per component, the column of each sample
  std::vector<uint8_t> sampled;               // stored order, `components` bytes a pixel
  // Set as soon as the header is accepted, so the photo's size is known even if decoding fails
  // later.
  std::optional<SampleGrid> grid;

  explicit Decode(int fd) : source(fd) {}
  ~Decode() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// Finds only markers kept by jpeg_save_markers before the header was read. Other APP1 blocks are
// passed over, and without an Exif one the image counts as upright (1).
int orientationOf(j_decompress_ptr cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
    if (m->marker != JPEG_APP0 + 1) continue;
    const std::string_view body(reinterpret_cast<const char*>(m->data), m->data_length);
    // The length 6 is given because the literal contains zero bytes, at which a plain string_view
    // would stop.
    if (body.starts_with(std::string_view("Exif\0\0", 6))) return exifOrientation(body);
  }
  return 1;
}

// False when the library fails or the file is not for this road.
bool decode(Decode& d) {
  // Any library error below returns here a second time. What was allocated belongs to d, and the
  // caller's Decode frees it.
  if (setjmp(d.error.jump)) return false;
  j_decompress_ptr cinfo = &d.cinfo;
  cinfo->err = &d.error.mgr;
  jpeg_create_decompress(cinfo);
  d.created = true;
  cinfo->src = &d.source.mgr;
  // An empty buffer makes the library call fill for its first byte.
  d.source.mgr.bytes_in_buffer = 0;
  d.source.mgr.next_input_byte = nullptr;
  jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xFFFF);
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return false;
  const int n = cinfo->num_components;
  const J_COLOR_SPACE space = cinfo->jpeg_color_space;
  if (cinfo->data_precision != 8 || !((space == JCS_GRAYSCALE && n == 1) ||
                                      ((space == JCS_YCbCr || space == JCS_RGB) && n == 3)))
    return false;
  if (cinfo->image_width == 0 || cinfo->image_height == 0) return false;
  d.components = n;
  d.grid.emplace(int(cinfo->image_width), int(cinfo->image_height), orientationOf(cinfo));
  const SampleGrid& g = *d.grid;

  // The stored planes as they come, without upsampling or colour
  // conversion, through the fast integer transform.
  cinfo->raw_data_out = TRUE;
  cinfo->dct_method = JDCT_IFAST;
  jpeg_start_decompress(cinfo);
  const int maxH = cinfo->max_h_samp_factor, maxV = cinfo->max_v_samp_factor;
  // The least a raw read accepts: with maxV 2 it is 16 lines, filling 16 rows of a component with
  // factor 2 and 8 rows of one with factor 1.
  const int linesPerCall = maxV * DCTSIZE;
  d.planeRows.resize(size_t(n));
  d.planePointers.resize(size_t(n));
  d.planes.resize(size_t(n));
  d.compCols.resize(size_t(n));
  for (int c = 0; c < n; ++c) {
    const jpeg_component_info& comp = cinfo->comp_info[c];
    // Raw rows are padded to whole blocks: a grey image 100 pixels wide has 13 blocks, so 104
    // bytes a row.
    const size_t stride = size_t(comp.width_in_blocks) * DCTSIZE;
    const int lines = comp.v_samp_factor * DCTSIZE;
    d.planeRows[size_t(c)].assign(stride * size_t(lines), 0);
    for (int l = 0; l < lines; ++l) d.planePointers[size_t(c)].push_back(d.planeRows[size_t(c)].data() + stride * size_t(l));
    d.planes[size_t(c)] = d.planePointers[size_t(c)].data();
    // Maps an image column to a subsampled plane: column 101 with factor 1 of 2 reads sample 50.
    for (int x : g.cols) d.compCols[size_t(c)].push_back(x * comp.h_samp_factor / maxH);
  }
  // The library delivers rows top down, while the grid's may run otherwise or repeat. Rows {30,
  // 10} sort to (10, 1), (30, 0), and the second number still says where each belongs in the
  // preview.
  for (size_t r = 0; r < g.rows.size(); ++r) d.rowOrder.emplace_back(g.rows[r], int(r));
  std::sort(d.rowOrder.begin(), d.rowOrder.end());
  const size_t tw = g.cols.size();
  d.sampled.assign(tw * g.rows.size() * size_t(n), 0);

  size_t next = 0;  // in rowOrder
  while (next < d.rowOrder.size() && cinfo->output_scanline < cinfo->output_height) {
    // Taken before the read, which advances output_scanline.
    const int y0 = int(cinfo->output_scanline);
    const int got = int(jpeg_read_raw_data(cinfo, d.planes.data(), JDIMENSION(linesPerCall)));
    if (got <= 0) return false;
    // Takes each wanted row in this band: from y0 16 with 16 lines, rows 16 to 31. Bands without
    // one are decoded and dropped.
    for (; next < d.rowOrder.size() && d.rowOrder[next].first < y0 + got; ++next) {
      const int dy = d.rowOrder[next].first - y0;
      uint8_t* out = d.sampled.data() + size_t(d.rowOrder[next].second) * tw * size_t(n);
      const JSAMPLE* line[3];
      for (int c = 0; c < n; ++c) line[c] = d.planes[size_t(c)][dy * cinfo->comp_info[c].v_samp_factor / maxV];
      if (n == 1) {
        const std::vector<int>& xs = d.compCols[0];
        for (size_t k = 0; k < tw; ++k) out[k] = line[0][xs[k]];
      } else if (space == JCS_RGB) {
        for (size_t k = 0; k < tw; ++k)
          for (int c = 0; c < 3; ++c) out[k * 3 + size_t(c)] = line[c][d.compCols[size_t(c)][k]];
      } else {
        const int* xy = d.compCols[0].data();
        const int* xb = d.compCols[1].data();
        const int* xr = d.compCols[2].data();
        for (size_t k = 0; k < tw; ++k) toRgb(line[0][xy[k]], line[1][xb[k]], line[2][xr[k]], out + k * 3);
      }
    }
  }
  if (next < d.rowOrder.size()) return false;
  // The rows below the last sample are never decoded.
  jpeg_abort_decompress(cinfo);
  return true;
}

}  // namespace

// `large` is written only once a header was accepted; on earlier returns it keeps the caller's
// value.
std::optional<std::string> jpegFilePreview(const std::filesystem::path& file, bool& large) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Declared before the Decode, so the descriptor closes after the decoder is gone; FileSource
  // does not own it.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  // pread leaves the file offset at 0, so FileSource later reads from the first byte.
  unsigned char start[3];
  // A JPEG begins with a start-of-image marker and another marker.
  if (::pread(fd, start, sizeof start, 0) != ssize_t(sizeof start) || start[0] != 0xFF || start[1] != 0xD8 ||
      start[2] != 0xFF)
    return std::nullopt;
  // On the heap because the library keeps pointers into the object, which must not move, and its
  // read buffer alone takes 64 KiB.
  auto d = std::make_unique<Decode>(fd);
  useErrorJump(d->error);
  const bool decoded = decode(*d);
  // Multiplied in 64 bits: 60000 by 60000 would overflow an int. Exactly 2000 by 2000 already
  // counts as large.
  if (d->grid) large = int64_t(d->grid->storedWidth) * d->grid->storedHeight >= kLargePhotoPixels;
  if (!decoded) return std::nullopt;
  const SampleGrid& g = *d->grid;
  const size_t nc = size_t(d->components);
  if (!g.swapped) return encodeJpeg(d->sampled.data(), g.width, g.height, d->components);
  // Sampled column j of row i is upright pixel (i, j).
  std::vector<uint8_t> upright(d->sampled.size());
  const size_t tw = g.cols.size();
  // Transposes pixel by pixel: with width 3 and tw 4, sampled pixel i 2, j 1 moves from index 9 to
  // index 5.
  for (size_t i = 0; i < size_t(g.width); ++i)
    for (size_t j = 0; j < tw; ++j)
      std::memcpy(&upright[(j * size_t(g.width) + i) * nc], &d->sampled[(i * tw + j) * nc], nc);
  return encodeJpeg(upright.data(), g.width, g.height, d->components);
}

// `pixels` must hold width * height * components bytes without row padding; they are only read.
std::optional<std::string> encodeJpeg(const uint8_t* pixels, int width, int height, int components) {
  if (width <= 0 || height <= 0 || (components != 1 && components != 3)) return std::nullopt;
  struct Encode {
    jpeg_compress_struct cinfo{};
    ErrorJump error;
    std::string out;
    // Refers to `out`, which therefore has to be declared before it.
    TextDestination dest{out};
    bool created = false;
    ~Encode() {
      if (created) jpeg_destroy_compress(&cinfo);
    }
  };
  auto e = std::make_unique<Encode>();
  // A quarter of the raw size plus 4096: 320 by 240 RGB reserves 61696 bytes. Failure here is
  // thrown to the caller, as the error jump is not yet set.
  e->out.reserve(size_t(width) * size_t(height) * size_t(components) / 4 + 4096);
  useErrorJump(e->error);
  // A frame of its own for setjmp, with no local that needs a destructor.
  auto run = [](Encode& e, const uint8_t* pixels, int width, int height, int components) {
    if (setjmp(e.error.jump)) return false;
    j_compress_ptr cinfo = &e.cinfo;
    cinfo->err = &e.error.mgr;
    jpeg_create_compress(cinfo);
    e.created = true;
    cinfo->dest = &e.dest.mgr;
    cinfo->image_width = JDIMENSION(width);
    cinfo->image_height = JDIMENSION(height);
    cinfo->input_components = components;
    cinfo->in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // Needs in_color_space set first, and resets the quality tables, so the quality call follows
    // it.
    jpeg_set_defaults(cinfo);
    // Baseline (sequential, Huffman tables of the standard), quality 75.
    jpeg_set_quality(cinfo, 75, TRUE);
    jpeg_start_compress(cinfo, TRUE);
    const size_t stride = size_t(width) * size_t(components);
    while (cinfo->next_scanline < cinfo->image_height) {
      JSAMPROW row = const_cast<JSAMPROW>(pixels + stride * cinfo->next_scanline);
      jpeg_write_scanlines(cinfo, &row, 1);
    }
    // Flushes the last bytes through TextDestination::term; before this `out` is incomplete.
    jpeg_finish_compress(cinfo);
    return true;
  };
  if (!run(*e, pixels, width, height, components)) return std::nullopt;
  return std::move(e->out);
}

}  // namespace pellumar
