// Reading content: the download of a regular file (through the v2
// download address for a large one), the export of a Google document and
// the generated content of a link file.
#include "backend/drive/drive.h"
#include "base/strfmt/format.h"
#include "fs/log.h"

namespace ferrow::backend::drive {

void baseObject::addResourceKey(fshttp::Headers& headers) const {
  const baseObject b = copy();
  if (!b.resourceKey) return;
  headers.Add("X-Goog-Drive-Resource-Keys", strfmt::Sprintf("%s/%s", splitID(b.id).first, *b.resourceKey));
}

Result<fshttp::ResponsePtr> baseObject::httpResponse(const Context&, const std::string&, std::string_view,
                                                     const fs::OpenOptions&) const {
  return Unexpected(errors::New("drive: downloads are not supported yet"));
}

Result<std::unique_ptr<io::ReadCloser>> baseObject::open(const Context&, const std::string&,
                                                         const fs::OpenOptions&) const {
  return Unexpected(errors::New("drive: downloads are not supported yet"));
}

Result<std::unique_ptr<io::ReadCloser>> Object::Open(const Context&, const fs::OpenOptions&) {
  return Unexpected(errors::New("drive: downloads are not supported yet"));
}

Result<std::unique_ptr<io::ReadCloser>> documentObject::Open(const Context&, const fs::OpenOptions&) {
  return Unexpected(errors::New("drive: downloads are not supported yet"));
}

Result<std::unique_ptr<io::ReadCloser>> linkObject::Open(const Context&, const fs::OpenOptions&) {
  return Unexpected(errors::New("drive: downloads are not supported yet"));
}

io::IOResult openDocumentFile::Read(io::Bytes p) { return in_->Read(p); }

Error openDocumentFile::Close() { return in_->Close(); }

}  // namespace ferrow::backend::drive
